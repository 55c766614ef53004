// URL: the request address of the API client (scheme, host, path, raw query)
// and the percent-encodings that build it. Plain values and pure functions:
// any thread may use them at once.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace dravik::service::api {

struct URL {
  std::string Scheme;
  std::string Host;  // host, or host ":" port
  // The path as text, without escapes; "/" separates segments.
  std::string Path;
  // The escaped form of Path when it differs from EscapePath(Path), e.g. with
  // "%2F" inside a segment. Ignored unless it is a valid escaping of Path.
  std::string RawPath;
  std::string RawQuery;  // without the leading "?"

  // scheme "://" host "/" escaped path, then "?" raw query when not empty.
  std::string String() const;
};

// The path escaped as a whole: "/" stays a separator, a blank becomes "%20",
// "?", "#", "%" and every other byte outside the allowed set are escaped.
std::string EscapePath(std::string_view path);
// One path segment: as EscapePath, and "/", ";" and "," are escaped too, so the
// text can never reach another segment.
std::string EscapePathSegment(std::string_view segment);
// Form data: blank as "+", every byte but letters, digits, "-", "_", "." and "~" as %XX.
std::string QueryEscape(std::string_view s);
// name=value pairs, names in sorted order, both form-escaped, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& params);

}  // namespace dravik::service::api
