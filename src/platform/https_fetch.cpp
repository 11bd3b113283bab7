/*
 * Downloads one https address into memory and turns every failure into a RuntimeError that names
 * the address. The address and the certificate file are checked before curl is touched; then a
 * fresh handle is configured and run. Received chunks pass through append_body into a Body on the
 * caller's stack, which enforces the size limit. After the transfer the size flag, curl's own code
 * and the HTTP status are examined in that order.
 */
#include "platform/https_fetch.hpp"

#include <curl/curl.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.hpp"
#include "platform/ca_bundle.hpp"

namespace platform {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Shared between https_get and the write callback: the flag tells a stop at the limit from other
// write errors.
struct Body {
  std::string text;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

// Curl goes on only if the returned count equals the bytes offered. With a limit of 10 and 8 bytes
// stored, a chunk of 2 fits exactly, while a chunk of 3 is refused whole.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  body->text.append(data, n);
  return n;
}

// The global setup runs once per process, even with several threads calling. Its status is kept,
// so after a failed setup each later call throws again.
void ensure_curl_initialised() {
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (status != CURLE_OK) {
    throw core::RuntimeError(std::string("Cannot initialise the HTTPS client: ") + curl_easy_strerror(status));
  }
}

bool starts_with_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

}  // namespace

std::string https_get(const std::string& url, const FetchOptions& options) {
  const std::string failure = "Cannot fetch " + url + ": ";
  if (!starts_with_https(url)) throw core::RuntimeError(failure + "only https:// addresses are fetched");

  const std::string ca_file = options.ca_file.empty() ? std::string(kCaBundlePath) : options.ca_file;
  // Opening the file here gives an error that names it, before any connection is made.
  if (!std::ifstream(ca_file)) {
    throw core::RuntimeError(failure + "the trusted-root certificate file " + ca_file + " cannot be read");
  }

  ensure_curl_initialised();
  // The owner releases the handle on every path out, including the throws below.
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw core::RuntimeError(failure + "cannot create an HTTPS client handle");
  CURL* curl = handle.get();

  Body body;
  body.max_bytes = options.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so they need their own limit to https; otherwise a server could send
  // the request on to another protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Trust exactly the named file: no built-in certificate folder on the side.
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl_easy_setopt is variadic and reads both timeouts as long, so the option fields must have
  // that type. The second limit covers the whole transfer, connecting included.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeout_seconds);
  // Timeouts must not use signals: the program may run worker processes and handlers of its own.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "run_forecast");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(curl);
  // Checked before the curl code, because the callback's refusal also appears there, as a plain
  // write error.
  if (body.too_large) {
    throw core::RuntimeError(failure + "the response is larger than " + std::to_string(options.max_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means curl left no detail and the general text for
    // the code is used.
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    throw core::RuntimeError(failure + detail);
  }
  // Curl counts a 404 as a completed transfer, so the status needs its own check.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) throw core::RuntimeError(failure + "HTTP status " + std::to_string(status));
  return std::move(body.text);
}

}  // namespace platform
