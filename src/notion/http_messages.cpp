/*
 * Builds the requests that the HTTP client sends and reads the responses it hands back, without
 * any network access of its own. A request starts with a method and URL, then gains headers and a
 * JSON body, which supplies its own content type if none is there yet. On the way back, a body is
 * read either strictly as JSON or leniently as text, and both readers look first at whether the
 * body broke off. The remaining functions word a status code for messages and make an id fit to
 * stand as one segment of a URL path.
 */
#include "notion/http_messages.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json_parse.h"
#include "common/json_text.h"
#include "common/text.h"

namespace kelvado {

// ---- request building ----

HttpRequest http_request(std::string_view method, std::string url) {
  HttpRequest request;
  // The match is exact and case-sensitive: any other method, "post" or "DELETE" included, becomes
  // GET.
  if (method == "POST") {
    request.method = "POST";
  } else if (method == "PATCH") {
    request.method = "PATCH";
  } else {
    request.method = "GET";
  }
  request.url = std::move(url);
  return request;
}

// Appends without looking for the name, so setting a header twice leaves both entries in the
// request.
void http_header(HttpRequest& request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
}

void http_json_body(HttpRequest& request, const nlohmann::json& body) {
  request.body = json_to_compact(body);
  // A content type set before this call is kept, however its name is capitalised; one added
  // afterwards would stand beside the default.
  const bool has_content_type = std::ranges::any_of(
      request.headers, [](const auto& header) { return equals_ignoring_case(header.first, "Content-Type"); });
  if (!has_content_type) http_header(request, "Content-Type", "application/json");
}

// ---- response reading ----

Result<nlohmann::json> http_response_json(const HttpResponse& response) {
  // Checked before parsing because a cut body can still be valid JSON: 123 broken off after two
  // digits reads as 12.
  if (response.body_error) return Error(*response.body_error);
  auto value = parse_json_text(response.body);
  if (!value) return Error(std::string(kErrorDecodingResponseBody));
  return std::move(*value);
}

std::optional<std::string> http_response_header(const HttpResponse& response, std::string_view name) {
  // The first match wins when a header is repeated. A header present with an empty value gives an
  // empty string, not nullopt.
  for (const auto& [header, value] : response.headers) {
    if (equals_ignoring_case(header, name)) return value;
  }
  return std::nullopt;
}

std::string http_response_text(const HttpResponse& response) {
  // A broken-off body reads the same as an empty one here; only body_error tells them apart.
  if (response.body_error) return {};
  // Each maximal ill-formed sequence becomes one U+FFFD, as WHATWG decoders do.
  const std::string& in = response.body;
  std::string out;
  out.reserve(in.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int length = 0;
    // Bounds for the second byte only. The narrowed ones below shut out overlong forms (after E0
    // and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Length 0 marks a byte that cannot start a sequence: a stray continuation byte, C0, C1, or F5
    // and above.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 1; k < length; ++k, ++j) {
      if (j >= in.size()) {
        complete = false;
        break;
      }
      const auto byte = static_cast<unsigned char>(in[j]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (byte < lo || byte > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(in, i, static_cast<std::size_t>(length));
    } else {
      out += kReplacement;
    }
    // On a mismatch j stands on the offending byte, which is then read afresh as a lead: E2 82 41
    // gives one U+FFFD, then "A". As j is at least i + 1, the loop moves on every time.
    i = j;
  }
  return out;
}

std::string_view http_status_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// For example 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string http_status_text(int status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += http_status_phrase(status);
  return text;
}

// Encodes byte by byte: "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E", while "a.b" stays as it
// is. Pass the raw id, since an encoded one is encoded again ("%20" becomes "%2520").
std::string percent_encode_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." mean "this" and "parent" in a path; as ids they must stay literal.
  const bool only_dots = !id.empty() && std::ranges::all_of(id, [](char c) { return c == '.'; });
  std::string out;
  out.reserve(id.size() * 3);
  for (const char c : id) {
    // Unsigned, so that a byte from 0x80 up cannot give a negative index into kHex: C3 becomes
    // "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace kelvado
