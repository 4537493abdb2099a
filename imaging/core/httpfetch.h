#pragma once
// A small plain-HTTP GET for loads named "http://...". Not used by the conversion.

#include <cstdint>
#include <string>
#include <vector>

namespace pixmill {

// Largest response body accepted.
inline constexpr int64_t HttpMaxBody = int64_t(256) << 20;

// Fetches url with HTTP/1.1 GET; false (with a reason) on any failure or a status other than 200.
bool HttpGet(const std::string& url, std::vector<uint8_t>& body, std::string& error);

}  // namespace pixmill
