/*
 * Runs the rotating log writer against real files in a temporary folder and checks when it
 * rotates, how the numbered files shift, that concurrent entries stay whole, and how it reports
 * its own failures. The failure tests redirect the process's standard error to a file for as long
 * as the writer is at work, then restore it and compare the text. Time matters only for the report
 * interval, and there the test supplies the clock.
 */
#include "lib/logger/rotate_log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/temp_root.h"

namespace z7::logger {
namespace {

namespace fs = std::filesystem;
using testing::Exists;
using testing::ReadFile;

// Standard error goes to the file until Restore (or the end of the scope).
class StderrCapture {
 public:
  // The duplicate keeps the original standard error open while descriptor 2 points to the file.
  explicit StderrCapture(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(file, 0) << path;
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  void Restore() {
    // A negative value marks the capture as already undone, so the destructor does nothing after
    // an explicit Restore.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_;
};

class RotateLogWriterTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return root_.Path("service.log"); }
  std::string Rotated(int n) const { return LogPath() + "_" + std::to_string(n); }
  testing::TempRoot root_;
};

TEST_F(RotateLogWriterTest, RotatesOnlyAFileLargerThanTheLimit) {
  struct Case {
    size_t existing;
    bool rotates;
  };
  for (const Case c : {Case{1048576, false}, Case{1048577, true}}) {
    SCOPED_TRACE(c.existing);
    // Each case starts from an empty folder, so a rotated file found afterwards can only come from
    // that case.
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    // At exactly 1048576 bytes the file is not yet larger than the limit and grows to 1048581; one
    // byte more and it is moved aside before the write.
    root_.Write("service.log", std::string(c.existing, 'x'));

    RotateLogWriter writer(LogPath());
    ASSERT_EQ(writer.Write("next\n").value_or(0), 5u);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(Rotated(1)), c.existing);
      EXPECT_EQ(ReadFile(LogPath()), "next\n");
    } else {
      EXPECT_FALSE(Exists(Rotated(1)));
      EXPECT_EQ(fs::file_size(LogPath()), c.existing + 5);
    }
  }
}

TEST_F(RotateLogWriterTest, SixteenRotatedFilesShiftAndTheOldestGoes) {
  // Each file holds its own number, so its content shows where it came from: after one rotation
  // "old 1" is in file 2, "old 15" is in file 16 and "old 16" is gone.
  for (int n = 1; n <= kRotatedFileCount; ++n)
    root_.Write("service.log_" + std::to_string(n), "old " + std::to_string(n));
  root_.Write("service.log", std::string(kRotateSizeLimit + 1, 'c'));

  RotateLogWriter writer(LogPath());
  ASSERT_OK(writer.Write("fresh"));

  EXPECT_EQ(fs::file_size(Rotated(1)), static_cast<uintmax_t>(kRotateSizeLimit + 1));
  for (int n = 2; n <= kRotatedFileCount; ++n) EXPECT_EQ(ReadFile(Rotated(n)), "old " + std::to_string(n - 1));
  EXPECT_FALSE(Exists(Rotated(kRotatedFileCount + 1)));
  EXPECT_EQ(ReadFile(LogPath()), "fresh");
}

TEST_F(RotateLogWriterTest, TheSizeTestComesBeforeEveryWrite) {
  RotateLogWriter writer(LogPath());
  const std::string big(kRotateSizeLimit, 'a');
  // The size is tested before the write and not against the size it would lead to, so this large
  // piece goes into the empty file without a rotation.
  ASSERT_OK(writer.Write(big));
  ASSERT_OK(writer.Write("b"));  // exactly at the limit: appended, now above it
  EXPECT_FALSE(Exists(Rotated(1)));
  ASSERT_OK(writer.Write("c"));
  EXPECT_EQ(fs::file_size(Rotated(1)), kRotateSizeLimit + 1);
  EXPECT_EQ(ReadFile(LogPath()), "c");
}

TEST_F(RotateLogWriterTest, ConcurrentWritersNeverSplitAnEntry) {
  auto writer = RotateLogWriterFor(LogPath());
  EXPECT_EQ(writer, RotateLogWriterFor(LogPath()));  // one writer per path
  constexpr int kWriters = 4;
  // An entry is 1001 bytes, so a file passes the limit with its 1048th entry. The 2400 entries
  // therefore fill two files of 1048 and leave 304 in the current one, which is why three files
  // are read back.
  constexpr int kEntries = 600;
  // Each entry says who wrote it and when, padded so that the file rotates twice.
  auto entry = [](int writer_index, int i) {
    const std::string head = "w" + std::to_string(writer_index) + " #" + std::to_string(i) + " ";
    return head + std::string(1000 - head.size(), static_cast<char>('a' + writer_index)) + "\n";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // A failed assertion here returns from the lambda and so ends only its own thread.
      for (int i = 0; i < kEntries; ++i) ASSERT_OK(writer->Write(entry(t, i)));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const std::string& path : {LogPath(), Rotated(1), Rotated(2)}) {
    if (!Exists(path)) continue;
    const std::string content = ReadFile(path);
    for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = content.substr(start, end - start + 1);
      // One digit is enough for the writer's number as long as there are at most ten writers.
      const int t = line[1] - '0';
      const int i = std::stoi(line.substr(line.find('#') + 1));
      // Rebuilding the entry from its own head shows any byte mixed in from another thread; the
      // set then shows duplicates, and its final size shows losses.
      EXPECT_EQ(line, entry(t, i)) << path;
      EXPECT_TRUE(seen.insert(line).second) << "written twice: " << line.substr(0, 12);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEntries));
}

TEST_F(RotateLogWriterTest, AnUnopenableFileIsReportedOnStandardError) {
  const std::string stderr_path = root_.Path("stderr.txt");
  StderrCapture capture(stderr_path);

  const std::string missing = root_.Path("no/such/folder/service.log");
  // Construction only stores the path, so the failure to open appears with the first write.
  RotateLogWriter writer(missing);
  const auto written = writer.Write("lost");

  capture.Restore();
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(ReadFile(stderr_path), "Failed to open log at '" + missing + "'\r\n");
}

// The writer's clock is a plain function pointer, so the lambda passed to it cannot capture and
// the time has to live outside the test.
std::chrono::steady_clock::time_point fake_now;

TEST_F(RotateLogWriterTest, FailedWritesAreReportedOncePerInterval) {
  const std::string stderr_path = root_.Path("stderr.txt");
  StderrCapture capture(stderr_path);

  // /dev/full opens like a file and fails every write with "No space left on device".
  RotateLogWriter writer("/dev/full", [] { return fake_now; });
  bool all_failed = true;
  // The clock stands still at its zero value, which is also the initial time of the last report;
  // the first failure must be reported nevertheless, and the other 99 must not.
  for (int i = 0; i < 100; ++i) all_failed = all_failed && !writer.Write("entry\n").has_value();
  const std::string after_burst = ReadFile(stderr_path);
  // At 59 seconds the writer must still be silent; the one second added below reaches the interval
  // exactly, and that is enough for a second report.
  fake_now += kWriteFailureReportInterval - std::chrono::seconds(1);
  all_failed = all_failed && !writer.Write("entry\n").has_value();
  const std::string within_interval = ReadFile(stderr_path);
  fake_now += std::chrono::seconds(1);
  all_failed = all_failed && !writer.Write("entry\n").has_value();

  capture.Restore();
  EXPECT_TRUE(all_failed);
  const std::string line = "Failed to write log at '/dev/full': No space left on device\r\n";
  EXPECT_EQ(after_burst, line);
  EXPECT_EQ(within_interval, line);
  EXPECT_EQ(ReadFile(stderr_path), line + line);
}

}  // namespace
}  // namespace z7::logger
