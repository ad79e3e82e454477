/*
 * Builds memory streams from strings, reads them back without disturbing their position, and
 * collects log calls in a vector. The stream helpers build on one another: the UTF-16 versions
 * convert to or from bytes and leave the stream work to the byte versions. In the logger, every
 * log method ends in record(), and tests read the result as copies through lines() or texts(), so
 * they can look while other threads still log.
 */
#pragma once
// Helpers of the body conversion tests: memory streams with given bytes, their content
// read back as bytes or UTF-16 units, and a logger that records what it is given.

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/ILogger.h"
#include "comsupport/DataStream.h"
#include "comsupport/StreamUtils.h"

namespace bodiesTest {

// A failed creation marks the test as failed but does not stop it. Without an argument this
// overload is chosen, as the UTF-16 one has no default.
inline ComPtr<IStream> streamOf(const std::string& bytes = {}) {
  ComPtr<IStream> stream;
  EXPECT_EQ(DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), bytes.data(),
                               static_cast<ULONG>(bytes.size())),
            S_OK);
  return stream;
}

// Two bytes for each unit, in the host's byte order and without a terminator or byte order mark.
inline ComPtr<IStream> streamOf(const std::u16string& text) {
  return streamOf(std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
}

// Everything in the stream, its position left as it was.
inline std::string bytesOf(IStream* stream) {
  // Saved before the rewind, so a check made halfway through a conversion doesn't change what the
  // code under test reads next.
  const std::uint64_t position = streamUtils::longPos(stream);
  streamUtils::rewind(stream);
  std::string bytes;
  char piece[4096];
  // Ends at the first read that fails or delivers nothing; a short read is appended and reading
  // goes on.
  for (ULONG done = 0; SUCCEEDED(stream->Read(piece, sizeof piece, &done)) && done != 0;) bytes.append(piece, done);
  streamUtils::seek(stream, static_cast<std::int64_t>(position), STREAM_SEEK_SET);
  return bytes;
}

// Pairs the bytes low byte first: 0x41 0x00 becomes 0x0041. An odd last byte is dropped, so 5
// bytes give 2 units.
inline std::u16string unitsOf(IStream* stream) {
  const std::string bytes = bytesOf(stream);
  std::u16string units(bytes.size() / 2, u'\0');
  // The casts to unsigned char keep a byte such as 0xE9 from being sign-extended and overwriting
  // the other half of the unit.
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return units;
}

// Enabled for every severity of the facilities in its mask (errors always).
class RecordingLogger : public ILogger {
 public:
  // One log call as received, except for the source line number, which is not kept.
  struct Line {
    int severity;
    unsigned facility;
    std::string file;
    std::string function;
    std::wstring text;
    HRESULT hr;
  };

  explicit RecordingLogger(unsigned facilities = ~0u) : facilities_(facilities) {}

  static boost::shared_ptr<RecordingLogger> make(unsigned facilities = ~0u) {
    return boost::shared_ptr<RecordingLogger>(new RecordingLogger(facilities));
  }

  bool isEnabled(int severity, unsigned facility) override {
    // With mask 0x2, facility 0x4 is enabled for errors alone. The log methods don't consult this,
    // so a call made without asking first is recorded as well.
    return severity == logSeverity::error || (facility & facilities_) != 0;
  }
  HRESULT logException(int severity, unsigned facility, const char* file, int, const char* function,
                       const std::wstring& text, const std::exception& error) override {
    const std::string what = error.what();
    // The exception's text is appended to the message, widened char by char, which suits ASCII.
    // S_OK stands in the record because this call brings no HRESULT.
    record({severity, facility, file, function, text + std::wstring(what.begin(), what.end()), S_OK});
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char* file, int, const char* function, const std::wstring& text,
              HRESULT hr) override {
    record({severity, facility, file, function, text, hr});
    return S_OK;
  }
  HRESULT log(int severity, unsigned facility, const char* file, int line, const char* function, const wchar_t* text,
              HRESULT hr) override {
    // Forwards to the wstring overload, so the call is recorded once; text must not be null.
    return log(severity, facility, file, line, function, std::wstring(text), hr);
  }
  ComPtr<ILog> getLog() override { return {}; }
  HRESULT queryLog(ILog**) override { return E_POINTER; }
  HRESULT flush() override { return S_OK; }

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  std::vector<std::wstring> texts() {
    std::vector<std::wstring> result;
    // Takes no lock of its own: lines() locks the mutex, which is not recursive, and the loop runs
    // over the copy it returns.
    for (const Line& line : lines()) result.push_back(line.text);
    return result;
  }

 private:
  void record(Line line) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::move(line));
  }

  const unsigned facilities_;
  std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
};

}  // namespace bodiesTest
