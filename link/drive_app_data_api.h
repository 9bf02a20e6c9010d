// What the Google Drive app-data link store sees of a Drive session: the failure of every
// Drive call, the file and change records as the client reads them, and the seven-operation
// interface that the Drive client of runner/couriers/google_drive implements.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kibo::link {

// What went wrong in a Drive call; the numeric order is the order of the list.
enum class DriveErrorClass : uint8_t {
  Unauthorized,
  RateLimited,
  Unavailable,
  NotFound,
  InvalidData,
  HttpError,
};

// "unauthorized", "rate_limited", "unavailable", "not_found", "invalid_data", "http_error".
inline const char* drive_error_class_text(DriveErrorClass error_class) {
  switch (error_class) {
    case DriveErrorClass::Unauthorized: return "unauthorized";
    case DriveErrorClass::RateLimited: return "rate_limited";
    case DriveErrorClass::Unavailable: return "unavailable";
    case DriveErrorClass::NotFound: return "not_found";
    case DriveErrorClass::InvalidData: return "invalid_data";
    case DriveErrorClass::HttpError: return "http_error";
  }
  return "http_error";
}

// The failure of every Drive operation. The message never holds a token.
struct DriveError {
  DriveErrorClass error_class = DriveErrorClass::HttpError;
  std::string message;
  // The server's Retry-After in milliseconds; only with RateLimited and Unavailable.
  std::optional<uint64_t> retry_after_ms;
  // The HTTP status; only with HttpError.
  std::optional<uint16_t> http_status;
  bool operator==(const DriveError&) const = default;
};

// A Drive file object as the client reads it.
struct DriveFile {
  std::string id;  // never empty
  std::string name;
  std::map<std::string, std::string> app_properties;
  std::optional<uint64_t> size;
  std::optional<std::string> created_time;  // as Drive sent it
  bool operator==(const DriveFile&) const = default;
};

struct DriveFileList {
  std::vector<DriveFile> files;
  std::optional<std::string> next_page_token;
};

struct DriveChange {
  std::string file_id;
  bool removed = false;
  std::optional<DriveFile> file;
};

struct DriveChangePage {
  std::vector<DriveChange> changes;
  std::optional<std::string> next_page_token;
  std::optional<std::string> new_start_page_token;
};

// The Drive operations of the app-data space ("appDataFolder"), in their fixed order.
class DriveAppDataApi {
 public:
  virtual ~DriveAppDataApi() = default;
  // One page of the app-data files (page size clamped to 1..1000).
  virtual Result<DriveFileList, DriveError> list_app_data_files(
      const std::optional<std::string>& query, uint32_t page_size,
      const std::optional<std::string>& page_token) = 0;
  // The token from which list_app_data_changes starts.
  virtual Result<std::string, DriveError> start_page_token() = 0;
  virtual Result<DriveChangePage, DriveError> list_app_data_changes(const std::string& page_token,
                                                                    uint32_t page_size) = 0;
  // The file's bytes, at most max_bytes (16 MiB when none or larger).
  virtual Result<std::string, DriveError> download_app_data_file(
      const std::string& file_id, std::optional<uint64_t> max_bytes) = 0;
  // Creates a file in the app-data folder.
  virtual Result<DriveFile, DriveError> upload_app_data_file(
      const std::string& name, const std::map<std::string, std::string>& app_properties,
      const std::string& content) = 0;
  virtual Result<void, DriveError> delete_app_data_file(const std::string& file_id) = 0;
  // True when a fresh access token was obtained; false when no refresh token is stored.
  virtual Result<bool, DriveError> refresh_drive_access_token() = 0;
};

}  // namespace kibo::link
