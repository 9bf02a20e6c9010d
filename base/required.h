// Members a record cannot do without. A record whose constructor takes every member passes
// each one through `required`: an empty function or a null pointer there is the caller's
// mistake, stopped where the record is built instead of where the member is first called.
#pragma once

#include <cstdlib>
#include <utility>

namespace kibo {

template <typename T>
T required(T member) {
  if (!member) std::abort();  // a programming error: the record has no empty state
  return member;
}

}  // namespace kibo
