/*
 * Asks PAM to verify the password of the user running the process and turns the outcome into a
 * ControlsStatus. Both public methods end in check_owner: one calls it on a detached thread, the
 * other on the caller's. During the PAM calls, PAM calls back into converse, which reaches the
 * prompt through the Conversation that check_owner passed as the data pointer. A cancel travels
 * back through the same struct, because PAM's return code alone would not tell it from other
 * failures.
 */
#include "controls/core/pam_authenticator.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace kibo::controls {
namespace {

using auth_text::kCancelled;
using auth_text::kUnavailable;

// The name of the user this process runs as, from the user database.
std::optional<std::string> current_user() {
  // sysconf gives -1 when the system states no limit, so 16384 bytes are used instead. The strings
  // in entry point into this buffer, which is why the name is copied out before returning.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// Borrows everything from check_owner's stack frame, so it must not be used after pam_end there.
struct Conversation {
  PasswordPrompt* prompt;
  const std::string* reason;
  const std::string* user;
  bool cancelled = false;
};

// A copy PAM owns and frees; PAM's modules wipe what they are handed.
char* pam_copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Works on a partly filled array too: calloc left the unanswered entries null, and those are
// skipped.
void free_responses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp != nullptr) {
      explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

// On success PAM takes over the array and its strings; on failure it takes nothing, so the answers
// gathered so far are wiped and freed here. A null prompt counts as a cancel.
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  if (count <= 0) return PAM_CONV_ERR;
  auto* responses = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (responses == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        std::optional<SecretText> password = conversation->prompt
                                                 ? conversation->prompt->ask(*conversation->reason)
                                                 : std::nullopt;
        if (!password) {
          conversation->cancelled = true;
          free_responses(responses, count);
          return PAM_CONV_ERR;
        }
        responses[i].resp = pam_copy(password->reveal());
        break;
      }
      case PAM_PROMPT_ECHO_ON:
        // Only the user's own name is ever echoed back.
        responses[i].resp = pam_copy(*conversation->user);
        break;
      default:  // information and error lines: the window shows its own texts
        break;
    }
  }
  *out = responses;
  return PAM_SUCCESS;
}

ControlsStatus check_owner(PasswordPrompt* prompt, const std::string& reason) {
  const std::optional<std::string> user = current_user();
  if (!user) return fail(std::string(kUnavailable));
  Conversation conversation{prompt, &reason, &*user};
  const pam_conv conv{converse, &conversation};
  pam_handle_t* handle = nullptr;
  const std::string service(kPamService);
  if (::pam_start(service.c_str(), user->c_str(), &conv, &handle) != PAM_SUCCESS || handle == nullptr) {
    return fail(std::string(kUnavailable));
  }
  int rc = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  // Runs only after the password was accepted; an expired account, for instance, is still refused
  // here.
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  // The text is copied before pam_end because pam_strerror needs the live handle.
  const std::string refusal = rc == PAM_SUCCESS ? "" : ::pam_strerror(handle, rc);
  ::pam_end(handle, rc);
  if (conversation.cancelled) return fail(std::string(kCancelled));
  if (rc != PAM_SUCCESS) return fail(refusal);
  return {};
}

}  // namespace

PamAuthenticator::PamAuthenticator(std::shared_ptr<PasswordPrompt> prompt) : prompt_(std::move(prompt)) {}

void PamAuthenticator::authenticate(const std::string& reason, std::function<void(ControlsStatus)> done) {
  // The thread keeps the prompt alive by itself, whatever happens to this authenticator.
  std::thread([prompt = prompt_, reason, done = std::move(done)] {
    done(check_owner(prompt.get(), reason));
  }).detach();
}

ControlsStatus PamAuthenticator::authenticate_now(const std::string& reason) {
  return check_owner(prompt_.get(), reason);
}

}  // namespace kibo::controls
