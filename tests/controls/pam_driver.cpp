// Runs the PAM owner check once, as Vorn Controls would, for the PAM tests to start under
// pam_wrapper and nss_wrapper: `pam_driver <password>` answers the prompt with the password,
// `pam_driver --cancel` cancels it. Prints the prompts it was asked and then "ok" or the text.
#include <cstdio>
#include <cstring>
#include <memory>

#include "controls/core/pam_authenticator.h"

namespace {

class ArgumentPrompt : public kibo::controls::PasswordPrompt {
 public:
  explicit ArgumentPrompt(const char* answer) : answer_(answer) {}
  std::optional<kibo::controls::SecretText> ask(const std::string& reason) override {
    std::printf("asked: %s\n", reason.c_str());
    if (answer_ == nullptr) return std::nullopt;
    return kibo::controls::SecretText(answer_);
  }

 private:
  const char* answer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* answer = std::strcmp(argv[1], "--cancel") == 0 ? nullptr : argv[1];
  kibo::controls::PamAuthenticator authenticator(std::make_shared<ArgumentPrompt>(answer));
  const auto outcome = authenticator.authenticate_now("Approve the exact repository action shown in Vorn Controls.");
  std::printf("%s\n", outcome.ok() ? "ok" : outcome.error().message.c_str());
  return 0;
}
