// The engine's metrics on a /metrics endpoint in the Prometheus text format,
// served by a few lines of plain sockets on loopback. Run it and point a
// scraper (or curl) at the address it prints:
//
//   $ ./prometheus_http 9464 &
//   serving http://127.0.0.1:9464/metrics
//   $ curl -s http://127.0.0.1:9464/metrics | grep logged
//   orvik_logged_total{target="_orvik"} 1000
//
// With --self-test it fetches its own endpoint once, prints the body and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <orvik/Orvik.h>
#include <orvik/PrometheusCollector.h>
#include <orvik/targets/Writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Answers every connection with the current exposition; one request a
// connection, like a scraper makes.
void serve(int listener, const orvik::PrometheusCollector& metrics, int requests) {
  for (int served = 0; requests < 0 || served < requests; ++served) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char request[1024];
    (void)::recv(conn, request, sizeof request, 0);  // any request gets the metrics
    const std::string body = metrics.Text();
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
}

// A minimal client for the self-test: the response's body.
std::string fetch(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char get[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
  }
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const bool selfTest = argc > 1 && std::strcmp(argv[1], "--self-test") == 0;
  const int port = (argc > 1 && !selfTest) ? std::atoi(argv[1]) : 0;

  auto metrics = std::make_shared<orvik::PrometheusCollector>();
  auto engine = orvik::New(orvik::WithMetricsCollector(metrics, 1000));
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();
  // Records go nowhere here; the point is what the counters say.
  struct Discard final : orvik::ByteSink {
    orvik::IOResult Write(std::string_view b) override { return {b.size(), {}}; }
  };
  if (orvik::Error e = orvik.AddTarget(
          orvik::targets::NewWriterTarget(std::make_shared<Discard>()), "memory",
          std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{}), nullptr, 1000)) {
    std::fprintf(stderr, "AddTarget: %s\n", e.Message().c_str());
    return 2;
  }
  const orvik::Logger log = orvik.NewLogger();
  for (int i = 0; i < 1000; ++i) log.Info("request", orvik::Int("i", i));
  (void)orvik.Flush();

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 2;
  }
  const std::uint16_t bound = ntohs(addr.sin_port);

  if (selfTest) {
    std::thread server(serve, listener, std::cref(*metrics), 1);
    std::fputs(fetch(bound).c_str(), stdout);
    server.join();
  } else {
    std::printf("serving http://127.0.0.1:%u/metrics\n", unsigned(bound));
    std::fflush(stdout);
    serve(listener, *metrics, -1);
  }
  ::close(listener);
  return orvik.Shutdown() ? 1 : 0;
}
