// Uses the installed library the way an application does: an engine with a
// metrics collector, a JSON target on a sink of its own and a rotating file
// registered from named settings, the level shortcuts, the lazy form with a
// formatted message, and With, and a capture of the records as a user's test
// would take them; then checks what came out. Exit status 0 when it all
// matches.
#include <orvik/Format.h>
#include <orvik/Orvik.h>
#include <orvik/formatters/JSON.h>
#include <orvik/targets/File.h>
#include <orvik/targets/Writer.h>
#include <orvik/test/TestMetricsCollector.h>
#include <orvik/testing/Capture.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace {

class MemorySink final : public orvik::ByteSink {
 public:
  orvik::IOResult Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    text_.append(bytes);
    return {bytes.size(), {}};
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "consumer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto metrics = orvik::test::NewTestMetricsCollector();
  auto engine = orvik::New(orvik::MaxQueueSize(100), orvik::WithMetricsCollector(metrics, 50));
  if (!engine) return fail("New: " + engine.error().Message());
  orvik::Orvik& orvik = *engine.value();

  auto sink = std::make_shared<MemorySink>();
  auto json = std::make_shared<orvik::formatters::JSON>();
  json->DisableTimestamp = true;
  // The filter is left to its default, a threshold at Info.
  if (orvik::Error e = orvik.AddTarget({.name = "memory",
                                        .target = orvik::targets::NewWriterTarget(sink),
                                        .formatter = json,
                                        .queueSize = 10})) {
    return fail("AddTarget: " + e.Message());
  }
  // A file rotated every 100 bytes (so each record gets a file of its own),
  // keeping two older files, in a temporary folder.
  char folder[] = "/tmp/orvik-consumer-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return fail("mkdtemp");
  const std::filesystem::path dir = folder;
  auto fileOptions = std::make_shared<orvik::targets::FileOptions>();
  fileOptions->Path = (dir / "app.log").string();
  fileOptions->MaxBytes = 100;
  fileOptions->MaxFiles = 2;
  auto file = orvik::targets::NewFileTarget(fileOptions);
  if (!file) return fail("NewFileTarget: " + file.error().Message());
  if (orvik::Error e =
          orvik.AddTarget({.name = "file", .target = file.value(), .formatter = json})) {
    return fail("AddTarget file: " + e.Message());
  }

  auto captured = orvik::testing::AttachCapture(orvik, orvik::Level::Warn);
  if (!captured) return fail("AttachCapture: " + captured.error().Message());
  const std::shared_ptr<orvik::testing::Capture> capture = captured.value();

  const std::string user = "ada";
  const orvik::Logger log = orvik.NewLogger().With(orvik::String("app", "consumer"));
  log.Info("hello", orvik::String("user", user), orvik::Int("n", 1));
  log.Debug("filtered out");
  // The lazy form: at a disabled level neither message nor fields are built.
  int built = 0;
  auto expensive = [&built] { return ++built; };
  ORVIK_LOG(log, orvik::Level::Debug, "never", orvik::Int("v", expensive()));
  ORVIK_LOG(log, orvik::Level::Warn, orvik::Format("{} of {}", 1, 2), orvik::Int("v", expensive()));
  if (built != 1) return fail("the lazy form evaluated its fields at a disabled level");
  log.With(orvik::Bool("retry", true)).Error("failed", orvik::Float64("ratio", 0.5));

  if (orvik::Error e = orvik.Shutdown()) return fail("Shutdown: " + e.Message());

  const std::string want =
      "{\"level\":\"info\",\"msg\":\"hello\",\"app\":\"consumer\",\"user\":\"ada\",\"n\":1}\n"
      "{\"level\":\"warn\",\"msg\":\"1 of 2\",\"app\":\"consumer\",\"v\":1}\n"
      "{\"level\":\"error\",\"msg\":\"failed\",\"app\":\"consumer\",\"retry\":true,"
      "\"ratio\":0.5}\n";
  if (sink->Text() != want) return fail("unexpected output:\n" + sink->Text());
  // Newest in app.log, then app.log.1 and app.log.2: the three records, one a file.
  std::string files;
  for (const char* name : {"app.log.2", "app.log.1", "app.log"}) {
    std::ifstream in(dir / name);
    files.append(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(dir);
  if (files != want) return fail("unexpected files:\n" + files);
  if (capture->Size() != 2 || !capture->Contains(orvik::Level::Error, "failed") ||
      capture->Records()[1].FieldText("retry") != "true") {
    return fail("unexpected capture:\n" + capture->Text());
  }
  const orvik::test::TestMetrics m = metrics->Get("memory");
  if (m.Logged != 3 || m.Errors != 0) return fail("unexpected metrics");
  std::printf("consumer: ok\n");
  return 0;
}
