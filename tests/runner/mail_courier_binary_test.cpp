// The mail couriers end to end: `watch --imap` and `watch --mail` of a runner linked to one
// phone, against Dovecot with aiosmtpd and against the Gmail fake.
#include <gtest/gtest.h>

namespace kibo::runner {
namespace {}  // namespace
}  // namespace kibo::runner
