/*
 * Drives the file and net log writers from their configuration to the bytes, modes and errors they
 * produce. Load goes through module JSON and ReadQuarnfile through Quarnfile text. The net tests
 * write to Sink, a real listener that collects what it receives on its own threads, so they poll
 * for arrival instead of reading at once. Two of them also replace the net writer's fallback with
 * a memory writer to see which entries could not be sent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "modules/logging/file_writer.h"
#include "modules/logging/net_writer.h"
#include "platform/json/json.h"
#include "platform/net/conn.h"
#include "platform/testsupport/temp_dir.h"
#include "quarnconfig/quarnfile/token.h"

namespace logging {
namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Loading also provisions the module, so provisioning errors come back from here. A module of a
// type other than M gives an ok result that holds a null pointer.
template <typename M>
Result<std::shared_ptr<M>> Load(std::string_view id, const std::string& json) {
  auto mod = quarn::Context().LoadModuleByID(id, json::Raw(json));
  if (!mod.ok()) return mod.error();
  return std::dynamic_pointer_cast<M>(*mod);
}

// The new dispenser has not yet stepped onto a token, so the text starts with the directive name,
// such as "file" or "net".
template <typename M>
Error ReadQuarnfile(std::string_view text, M& m) {
  auto toks = quarnfile::Tokenize(text, "Quarnfile");
  EXPECT_TRUE(toks.ok());
  quarnfile::Dispenser d(*toks);
  return m.UnmarshalQuarnfile(d);
}

TEST(FileWriter, ModesJSONAndQuarnfile) {
  FileWriter w;
  // An Error tests true when it holds an error, so EXPECT_FALSE means success here. An empty mode
  // is accepted and gives 0.
  EXPECT_FALSE(json::Unmarshal(R"({"mode":""})", w));
  EXPECT_EQ(w.Mode.value, 0u);
  // The digits are read as octal without any prefix: "644" gives 0644, which is 420 in decimal.
  EXPECT_FALSE(json::Unmarshal(R"({"mode":"644"})", w));
  EXPECT_EQ(w.Mode.value, 0644u);
  // Refused are a JSON number, a "0o" prefix and a leading space.
  for (std::string_view bad : {R"({"mode":644})", R"({"mode":"0o644"})", R"({"mode":" 644"})"}) {
    FileWriter b;
    EXPECT_TRUE(json::Unmarshal(bad, b)) << bad;
  }
  // Writing the mode back pads it to four digits, so "644" returns as "0644".
  EXPECT_EQ(*json::Marshal(w), R"({"mode":"0644"})");

  FileWriter q;
  // The values are normalised on the way in: 1.5MiB becomes 2 megabytes and 36h, one and a half
  // days, becomes 2 days, neither cut down to 1. The spaces around INHERIT go but its case stays,
  // while ZSTD is lowered. Minutes may be split by commas, spaces or both.
  ASSERT_FALSE(ReadQuarnfile(
      "file /var/log/a.log {\n mode 640\n dir_mode \" INHERIT \"\n roll_size 1.5MiB\n roll_keep_for 36h\n"
      " roll_minutes 0,30 45\n roll_compression ZSTD\n roll_at 01:00\n roll_uncompressed\n}",
      q));
  EXPECT_EQ(*json::Marshal(q),
            R"({"filename":"/var/log/a.log","mode":"0640","dir_mode":"INHERIT","roll_size_mb":2,"roll_minutes":[0,30,45],)"
            R"("roll_at":["01:00"],"roll_gzip":false,"roll_compression":"zstd","roll_keep_days":2})");
  // Each text is paired with a part of the expected error. Mode 9 fails because 9 is no octal
  // digit, and -48h is echoed in the normal duration form, -48h0m0s.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"file a {\n roll_minutes 1,,2\n}", "parsing roll_minutes: empty value"},
      {"file a {\n roll_keep_for -48h\n}", "negative roll_keep_for duration: -48h0m0s"},
      {"file a {\n roll_compression lz4\n}", "parsing roll_compression: must be 'none', 'gzip' or 'zstd'"},
      {"file a {\n mode 9\n}", "parsing mode"},
      {"file a {\n rolling\n}", "unrecognized subdirective 'rolling'"},
      {"file a b", "wrong argument count"},
  };
  for (const auto& [text, want] : bad) {
    FileWriter f;
    Error err = ReadQuarnfile(text, f);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
  }
}

TEST(FileWriter, OpeningMakesDirectoriesAndKeepsModes) {
  const testsupport::TempDir tmp("log-writers-test");
  const std::string& dir = tmp.path();
  ::chmod(dir.c_str(), 0750);
  // Neither a nor a/b exists yet. With "inherit" the new directories take their permissions from
  // an existing parent, here the temporary directory set to 0750 above.
  auto w = Load<FileWriter>("quarn.logging.writers.file",
                            R"({"filename":")" + dir + R"(/a/b/x.log","dir_mode":"inherit","mode":"0640"})");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto opened = (*w)->OpenWriter();
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir + "/a/b/x.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_FALSE((*opened)->Write("one\n"));
  ASSERT_FALSE((*opened)->Close());
  EXPECT_EQ(Read(dir + "/a/b/x.log"), "one\n");

  // A regular file where a directory should be.
  ASSERT_EQ(::mkdir((dir + "/c").c_str(), 0700), 0);
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // writer meets it.
  std::ofstream(dir + "/c/file") << "x";
  auto bad = Load<FileWriter>("quarn.logging.writers.file",
                              R"({"filename":")" + dir + R"(/c/file/d/x.log","dir_mode":"inherit"})");
  // Loading does not look at the path; the obstacle shows up only in OpenWriter.
  ASSERT_TRUE(bad.ok());
  auto failed = (*bad)->OpenWriter();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("path component " + dir + "/c/file exists and is not a directory"),
            std::string::npos)
      << failed.error().Message();

  auto unknown = Load<FileWriter>("quarn.logging.writers.file",
                                  R"({"filename":")" + dir + R"(/z.log","roll_compression":"lz4"})");
  // The unknown compression name passes loading as well and is refused on opening.
  ASSERT_TRUE(unknown.ok());
  auto refused = (*unknown)->OpenWriter();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid roll_compression: lz4");
  EXPECT_EQ(::access((dir + "/z.log").c_str(), F_OK), 0);  // created before the check
}

// Takes connections and keeps every byte they send.
class Sink {
 public:
  // The listener is bound before the thread starts, so a caller can ask for Address() and connect
  // as soon as the constructor returns. With port 0 that address carries the port the system
  // picked.
  explicit Sink(std::string network, std::string address) {
    auto l = net::Listen(network, address);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().Message());
    listener_ = *l;
    thread_ = std::thread([this] {
      while (true) {
        auto c = listener_->Accept();
        // Closing the listener makes Accept fail, which is how this loop ends.
        if (!c.ok()) return;
        {
          // mu_ guards conns_ and data_. readers_ needs no lock: only this thread adds to it, and
          // the destructor reads it after joining this thread.
          std::lock_guard<std::mutex> lock(mu_);
          conns_.push_back(*c);
        }
        // The reader holds its own share of the connection, but uses the Sink through this, so the
        // destructor has to join it.
        readers_.emplace_back([this, conn = *c] {
          char buf[4096];
          while (true) {
            auto n = conn->Read(buf, sizeof buf);
            if (!n.ok()) return;
            // The lock is taken only after Read returns; held during a blocking Read, it would
            // stall Data() and the other readers.
            std::lock_guard<std::mutex> lock(mu_);
            data_.append(buf, *n);
          }
        });
      }
    });
  }
  // Goes away with its connections, as a sink that stops does.
  ~Sink() {
    // The order matters. Once the listener is closed and the accepting thread joined, no
    // connection or reader can be added. Closing the connections then wakes readers blocked in
    // Read, and only after that can they be joined. The lock is released before the joins because
    // a reader may still need it to append its last bytes.
    listener_->Close();
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : conns_) c->Close();
    }
    for (auto& t : readers_) t.join();
  }
  std::string Address() const { return listener_->Addr().String(); }
  std::string Data() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  // A finished Write does not mean the sink has read the bytes, so this polls every 10 ms, 1000
  // times at most, or about ten seconds.
  bool WaitFor(size_t bytes) {
    for (int i = 0; i < 1000; ++i) {
      if (Data().size() >= bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::shared_ptr<net::Listener> listener_;
  std::thread thread_;
  std::vector<std::thread> readers_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::mutex mu_;
  std::string data_;
};

TEST(NetWriter, DeliversWholeEntriesFromManyThreads) {
  for (std::string network : {"tcp", "unix"}) {
    const testsupport::TempDir tmp("log-writers-test");
    const std::string path = tmp / "sink.sock";
    // For TCP, port 0 avoids clashes and the real address is read back below; for a unix socket
    // the path is known beforehand and gets the prefix "unix/".
    Sink sink(network, network == "tcp" ? "127.0.0.1:0" : path);
    const std::string address = network == "tcp" ? sink.Address() : "unix/" + path;
    auto w = Load<NetWriter>("quarn.logging.writers.net", R"({"address":")" + address + R"("})");
    ASSERT_TRUE(w.ok()) << w.error().Message();
    auto opened = (*w)->OpenWriter();
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    constexpr int kThreads = 6, kLines = 500;
    std::vector<std::thread> threads;
    size_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
      // The expected size is summed on the main thread, so total needs no lock. The line for
      // thread 0 and i = 0 is "t0 0 ", 300 letters and a newline, 306 bytes.
      for (int i = 0; i < kLines; ++i) total += ("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(300, 'p') + "\n").size();
      // t is captured by value because the loop changes it; the writer is captured by reference
      // and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          EXPECT_FALSE((*opened)->Write("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(300, 'p') + "\n"));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(sink.WaitFor(total)) << network;
    std::istringstream lines(sink.Data());
    std::string line;
    std::set<std::string> seen;
    while (std::getline(lines, line)) {
      // The space before the 300 letters is part of the check, so a run made longer by two mixed
      // entries fails just as a shorter one does.
      ASSERT_TRUE(line.ends_with(" " + std::string(300, 'p'))) << line.substr(0, 40);
      // The key is the text before the second space: "t3 17 ppp..." gives "t3 17". insert reports
      // false for a repeated key, so an entry delivered twice fails.
      EXPECT_TRUE(seen.insert(line.substr(0, line.find(' ', line.find(' ') + 1))).second);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines)) << network;
    EXPECT_FALSE((*opened)->Close());
  }
}

TEST(NetWriter, SoftStartFallsBackToStderrAndDialsOnFirstWrite) {
  auto fallback = std::make_shared<logger::MemoryWriter>();
  SetNetWriterFallback(fallback);
  // A port nothing listens on: take one and release it.
  std::string address;
  {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    address = (*l)->Addr().String();
    (*l)->Close();
  }
  auto hard = Load<NetWriter>("quarn.logging.writers.net", R"({"address":")" + address + R"("})");
  ASSERT_TRUE(hard.ok());
  // Without soft_start, the failed dial makes OpenWriter itself fail.
  EXPECT_FALSE((*hard)->OpenWriter().ok());

  auto soft = Load<NetWriter>("quarn.logging.writers.net", R"({"address":")" + address + R"(","soft_start":true})");
  ASSERT_TRUE(soft.ok());
  auto opened = (*soft)->OpenWriter();
  ASSERT_TRUE(opened.ok());
  // With soft_start, opening succeeds and leaves exactly one notice in the fallback.
  ASSERT_EQ(fallback->Writes().size(), 1u);
  EXPECT_TRUE(fallback->Writes()[0].starts_with("[ERROR] net log writer failed to connect: "));
  // The sink comes up: the first write dials at once (no earlier redial to wait for).
  Sink sink("tcp", address);
  ASSERT_FALSE((*opened)->Write("first\n"));
  ASSERT_TRUE(sink.WaitFor(6));
  EXPECT_EQ(sink.Data(), "first\n");
  EXPECT_FALSE((*opened)->Close());
  SetNetWriterFallback(nullptr);
}

// The sink goes away and comes back: entries meanwhile go to standard error, the writer
// redials at most once in 10 seconds, and every entry that arrives anywhere is whole.
TEST(NetWriter, SinkRestartFallsBackAndRedials) {
  auto fallback = std::make_shared<logger::MemoryWriter>();
  SetNetWriterFallback(fallback);
  auto sink = std::make_unique<Sink>("tcp", "127.0.0.1:0");
  const std::string address = sink->Address();
  auto w = Load<NetWriter>("quarn.logging.writers.net", R"({"address":")" + address + R"("})");
  ASSERT_TRUE(w.ok());
  auto opened = (*w)->OpenWriter();
  ASSERT_TRUE(opened.ok());
  // An entry follows entirely from its number, so a received line can be rebuilt and compared in
  // full.
  auto entry = [](int i) { return "entry " + std::to_string(i) + " " + std::string(100, 'e') + "\n"; };
  int written = 0;
  for (; written < 50; ++written) ASSERT_FALSE((*opened)->Write(entry(written)));
  ASSERT_TRUE(sink->WaitFor(50 * entry(0).size()));
  // Copied now, because the data goes away with the sink.
  std::string delivered = sink->Data();
  sink.reset();  // the sink goes away with its connections

  // Entries find no sink until one comes back and the redial window has passed.
  const auto down_since = std::chrono::steady_clock::now();
  std::unique_ptr<Sink> back;
  // Writes an entry about every 50 ms. The sink returns on the same port after one second, and the
  // loop ends when its first bytes arrive or fails after 30 seconds.
  while (true) {
    ASSERT_FALSE((*opened)->Write(entry(written++)));
    if (!back && std::chrono::steady_clock::now() - down_since > std::chrono::seconds(1)) {
      back = std::make_unique<Sink>("tcp", address);
    }
    if (back && !back->Data().empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now() - down_since, std::chrono::seconds(30)) << "never redialled";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The sink was back after about one second, so a writer that dialled on every Write would have
  // reached it long before. Nine seconds instead of ten leaves some slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - down_since, std::chrono::seconds(9));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE((*opened)->Write(entry(written++)));
  // Waits for the last entry to arrive, since closing the writer and reading the sink too early
  // could miss it.
  for (int tries = 0; tries < 1000 && !back->Data().ends_with(entry(written - 1)); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE((*opened)->Close());
  delivered += back->Data();
  back.reset();
  // The three sources are simply joined, as the check below ignores order. A source that ended in
  // a torn line would run into the next one and fail the comparison.
  delivered += fallback->Text();
  SetNetWriterFallback(nullptr);

  std::set<int> seen;
  std::istringstream lines(delivered);
  std::string line;
  while (std::getline(lines, line)) {
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "entry %d ", &i), 1) << line;
    ASSERT_EQ(line + "\n", entry(i));
    // Unlike the test with many threads, this one does not reject a repeated entry.
    seen.insert(i);
  }
  EXPECT_FALSE(fallback->Text().empty());
  // Only what went into the dead connection before it failed may be missing.
  EXPECT_GE(static_cast<int>(seen.size()), written - 2);
}

TEST(NetWriter, ProvisioningAndQuarnfileErrors) {
  // These configurations parse as JSON but are refused during provisioning. The last one relies on
  // the environment variable being unset, which leaves no usable host.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"address":"localhost:5000-5001"})", "multiple ports not supported"},
      {R"({"address":"localhost:5000","dial_timeout":"-1s"})", "timeout cannot be less than 0"},
      {R"({"address":"{env.NET_WRITER_TEST_UNSET}:1"})", "invalid host in address"},
  };
  for (const auto& [json, want] : bad) {
    auto w = Load<NetWriter>("quarn.logging.writers.net", json);
    ASSERT_FALSE(w.ok()) << json;
    EXPECT_NE(w.error().Message().find(want), std::string::npos) << w.error().Message();
  }
  auto ok = Load<NetWriter>("quarn.logging.writers.net", R"({"address":"localhost"})");
  ASSERT_TRUE(ok.ok());
  // An address without a port gets port 0 in the key.
  EXPECT_EQ((*ok)->WriterKey(), "localhost:0");
  // In turn: an argument to a flag, a missing duration, two durations, no address, a word that is
  // no duration, and an unknown subdirective.
  for (std::string_view text : {"net a {\n soft_start x\n}", "net a {\n dial_timeout\n}", "net a {\n dial_timeout 1s 2s\n}",
                                "net", "net a {\n dial_timeout soon\n}", "net a {\n keepalive\n}"}) {
    NetWriter n;
    EXPECT_TRUE(ReadQuarnfile(text, n)) << text;
  }
}

}  // namespace
}  // namespace logging
