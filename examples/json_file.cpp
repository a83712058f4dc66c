// JSON lines appended to a file, with the fields grouped under one key and a
// time stamp in a layout of our own:
//
//   {"ts":"10:14:03.512","level":"info","msg":"order placed","fields":{"order":1001,...}}
//
// Usage: json_file [path]   (default: orvik-example.jsonl)
#include <orvik/Orvik.h>
#include <orvik/formatters/JSON.h>
#include <orvik/targets/Writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A byte sink on a file opened for appending. Orvik calls Write from the
// target's own worker thread, once per record with the whole line; stdio's
// lock makes it safe even if several targets share one sink.
class FileSink final : public orvik::ByteSink {
 public:
  static std::shared_ptr<FileSink> Open(const std::string& path, std::string& why) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
      why = std::strerror(errno);
      return nullptr;
    }
    return std::shared_ptr<FileSink>(new FileSink(f));
  }
  ~FileSink() override { std::fclose(file_); }

  orvik::IOResult Write(std::string_view bytes) override {
    const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // Flushed per record so that a crash loses nothing already logged.
    if (n != bytes.size() || std::fflush(file_) != 0) {
      return {n, orvik::Error::New(std::string("write: ") + std::strerror(errno))};
    }
    return {n, {}};
  }

 private:
  explicit FileSink(std::FILE* f) : file_(f) {}
  std::FILE* file_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "orvik-example.jsonl";
  std::string why;
  auto sink = FileSink::Open(path, why);
  if (!sink) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), why.c_str());
    return 2;
  }

  // Settings are plain members, set before the formatter is first used.
  auto json = std::make_shared<orvik::formatters::JSON>();
  json->KeyGroupFields = "fields";
  json->KeyTimestamp = "ts";
  json->TimestampFormat = "%Y-%m-%dT%H:%M:%S.%L%z";  // %L: milliseconds
  if (orvik::Error e = json->CheckValid()) {
    std::fprintf(stderr, "formatter settings: %s\n", e.Message().c_str());
    return 2;
  }

  auto engine = orvik::New(orvik::MaxQueueSize(10000));
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();
  if (orvik::Error e = orvik.AddTarget(
          orvik::targets::NewWriterTarget(sink), "file",
          std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{}), json, 1000)) {
    std::fprintf(stderr, "cannot add the file target: %s\n", e.Message().c_str());
    return 2;
  }

  // Fields given to With are copied once and added to every record.
  const orvik::Logger log = orvik.NewLogger().With(orvik::String("service", "shop"));
  const std::vector<std::string> items = {"book", "lamp"};
  const std::map<std::string, int> stock = {{"book", 3}, {"lamp", 0}};
  log.Info("order placed", orvik::Int("order", 1001), orvik::Array("items", items),
           orvik::Map("stock", stock), orvik::Bool("gift", false));
  log.Error("payment failed", orvik::Int("order", 1001),
            orvik::Err("error", orvik::Error::New("card declined")));

  if (orvik::Error e = orvik.Shutdown()) {
    std::fprintf(stderr, "shutdown: %s\n", e.Message().c_str());
    return 1;
  }
  std::printf("wrote 2 records to %s\n", path.c_str());
  return 0;
}
