#pragma once
// A local HTTPS server for tests: python3's http.server behind TLS on 127.0.0.1, with a
// self-signed certificate made by openssl in a fresh temporary folder. Only loopback is used.
// The server is stopped by its process id; it also exits on its own when the test process
// goes away or after a few minutes, so a crashed test never leaves it running.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

inline constexpr const char* kHttpsServerScript = R"PY(
import functools, http.server, os, ssl, sys, threading, time
root, cert, key, port_file = sys.argv[1:5]
parent = os.getppid()
def watchdog():
    started = time.monotonic()
    while os.getppid() == parent and time.monotonic() - started < 300:
        time.sleep(0.5)
    os._exit(0)
threading.Thread(target=watchdog, daemon=True).start()
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

// Makes a self-signed certificate for 127.0.0.1 in `folder`; true on success.
inline bool make_self_signed_certificate(const std::filesystem::path& folder) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class HttpsTestServer {
 public:
  HttpsTestServer() = default;
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer() { stop(); }

  // Serves `root`; returns an empty text on success, otherwise why the server did not start.
  std::string start(const std::filesystem::path& root) {
    char pattern[] = "/tmp/https_test_XXXXXX";
    if (!mkdtemp(pattern)) return "cannot make a temporary folder";
    folder_ = pattern;
    if (!make_self_signed_certificate(folder_)) return "openssl could not make a certificate";
    const std::string port_file = (folder_ / "port").string();
    const std::string cert = ca_file(), key = (folder_ / "key.pem").string(), root_text = root.string();
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      execlp("python3", "python3", "-c", kHttpsServerScript, root_text.c_str(), cert.c_str(), key.c_str(),
             port_file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "the server process ended early";
      }
      std::ifstream in(port_file);
      if (in >> port_) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "the server did not start within 15 seconds";
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
      folder_.clear();
    }
  }

  int port() const { return port_; }
  std::string base_address() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string ca_file() const { return (folder_ / "cert.pem").string(); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path folder_;
};

}  // namespace test_support
