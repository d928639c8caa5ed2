// fakehid: a simulated measuring device behind hidapi's C interface, for tests only.
//
// libfakehid.so (target `fakehid`, built only with BUILD_TESTING, never installed)
// exports the seven hidapi functions the agent uses: hid_enumerate,
// hid_free_enumeration, hid_open_path, hid_write, hid_read, hid_error, hid_close.
// Everything else of hidapi is missing on purpose, so a test binary that calls
// another hidapi function fails to link.
//
// Two ways to use it:
//
// 1. In-process (unit tests): link `fakehid` instead of hidapi and steer it with
//    the functions below. Call Reset() at the start of each test.
//
// 2. Out-of-process (end-to-end tests): load it into the real agent and steer it
//    over a Unix socket whose path the environment variable FAKEHID_CONTROL names:
//
//      FAKEHID_CONTROL=$TMP/hid.sock LD_PRELOAD=build/tools/fakehid/libfakehid.so build/quarlin-agent -dev
//
//    When FAKEHID_RECORD names a file, every successful hid_open_path and every
//    hid_write and hid_close appends a line to it
//    ("open PATH", "write PATH HEX", "close PATH") before the call returns, so
//    the record is complete even after the process has ended.
//
//    The socket exists as soon as the process has started (it is made while the
//    library loads), so once the agent listens on its port the socket is there.
//    Both variables are then removed from the process's environment, so programs
//    it starts do not take the socket over.
//    With an address-sanitizer build of the agent also set
//    ASAN_OPTIONS=verify_asan_link_order=0. fakehid_remote.h has a C++ client;
//    from Node use net.createConnection(path) and write lines.
//
//    The protocol is one command per line; each gets one line back, "ok" with
//    optional values, or "err " and a reason. Several connections may be open.
//    Bytes are written as hex without separators ("003412"). TEXT arguments are
//    UTF-8 without spaces, except the last argument of unplug and writefail,
//    which takes the rest of the line.
//
//      plug PATH [vid=03eb] [pid=0011] [release=0100] [iface=0] [usage_page=ff00]
//           [usage=0001] [serial=TEXT] [manufacturer=TEXT] [product=TEXT] [openfail]
//                              adds an interface (hex numbers; iface is decimal);
//                              strings not given are absent; the same PATH again
//                              replaces the earlier interface (unplugging it)
//      unplug PATH [TEXT]      removes it; a waiting hid_read and every later
//                              hid_read/hid_write on its handles give -1, and
//                              hid_error gives TEXT, or no text when omitted
//      unplug *                removes every interface, with no error text
//      reply PATH HEX          answers every later hid_write with this input
//                              report (report ID first: 00 for an unnumbered one)
//      reply PATH -            answers nothing: hid_read waits for ever
//      push PATH HEX           delivers one input report to every open handle now
//      openfail PATH 0|1       makes hid_open_path fail (or succeed again)
//      writefail PATH 0|1 [TEXT]  makes hid_write give -1 with TEXT (or none)
//      stats PATH              -> "ok opens=N closes=N waiting=N present=0|1 writes=HEX,HEX"
//      await PATH opens|closes|waiting|writes N MS
//                              waits up to MS milliseconds until that count
//                              reaches at least N; "ok" or "err timeout"
//      misuse                  -> "ok N": calls on closed or unknown handles, and
//                              closes that raced a waiting read
//      reset                   unplugs everything and forgets every count
//
// hidapi's delivery rules are followed: hid_read removes a leading 0x00 report ID
// and copies at most the caller's buffer length; a numbered report is delivered
// whole. Every byte given to hid_write is recorded, report ID included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fakehid {

using Bytes = std::vector<std::uint8_t>;
// The text hid_error gives after a failure; nullopt gives a null pointer.
using ErrorText = std::optional<std::wstring>;

struct Interface {
  std::string path;
  std::uint16_t vendor_id = 0x03EB;
  std::uint16_t product_id = 0x0011;
  std::uint16_t release_number = 0x0100;
  std::optional<std::wstring> serial_number;
  std::optional<std::wstring> manufacturer_string;
  std::optional<std::wstring> product_string;
  std::uint16_t usage_page = 0xFF00;
  std::uint16_t usage = 0x0001;
  int interface_number = 0;
  bool openFails = false;
};

struct Stats {
  int opens = 0;
  int closes = 0;
  int waiting = 0;        // hid_read calls blocked right now
  bool present = false;   // plugged in
  std::vector<Bytes> writes;  // every hid_write, in order
};

void Reset();
void Plug(const Interface& iface);
void Unplug(const std::string& path, ErrorText error = std::nullopt);
void SetReply(const std::string& path, std::optional<Bytes> reply);
void Push(const std::string& path, const Bytes& report);
void SetOpenFails(const std::string& path, bool fails);
void SetWriteFails(const std::string& path, bool fails, ErrorText error = std::nullopt);

// Counts of the interface at path (the latest one plugged under that path).
Stats Snapshot(const std::string& path);
// Waits until the predicate holds for the interface's counts; false on time-out.
bool WaitFor(const std::string& path, const std::function<bool(const Stats&)>& pred,
             std::chrono::milliseconds timeout);
int Misuse();

// Runs one control-protocol line and returns the answer line (without "\n").
std::string Command(const std::string& line);

}  // namespace fakehid
