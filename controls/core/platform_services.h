// What the window supplies to the model: owner authentication, the password prompt behind it,
// opening URLs, the folder chooser and the image decoder. Completions may be called on any
// thread; the model carries them back to the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controls/core/ipc_error.h"
#include "controls/core/secret_text.h"

namespace kibo::controls {

namespace auth_text {
inline constexpr std::string_view kUnavailable = "Mac owner authentication is unavailable.";
inline constexpr std::string_view kCancelled = "Owner authentication was cancelled.";
}  // namespace auth_text

// Asks the device owner to prove who they are, showing the reason.
class OwnerAuthenticator {
 public:
  virtual ~OwnerAuthenticator() = default;
  virtual void authenticate(const std::string& reason, std::function<void(ControlsStatus)> done) = 0;
};

// Asks the owner for their login password; none when they cancel. Called off the main thread,
// it may block until the owner answers.
class PasswordPrompt {
 public:
  virtual ~PasswordPrompt() = default;
  virtual std::optional<SecretText> ask(const std::string& reason) = 0;
};

// Opens a URL in the owner's default browser; whether the platform could.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const std::string& url) = 0;
};

// A non-blocking folder panel: `done` gets the chosen folder's path, or none when the owner
// did not confirm.
struct FolderChoice {
  std::string title;
  std::string message;
  std::string confirm;
  std::optional<std::string> start_folder;
};
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  virtual void choose(const FolderChoice& choice,
                      std::function<void(std::optional<std::string> path)> done) = 0;
};

// A decoded image of the platform's kind, opaque to the core.
class DecodedImage {
 public:
  virtual ~DecodedImage() = default;
};
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // None when the bytes are not an image.
  virtual std::shared_ptr<const DecodedImage> decode(const std::string& bytes) = 0;
};

}  // namespace kibo::controls
