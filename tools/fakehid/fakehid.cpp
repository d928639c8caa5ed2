// The simulated device: state, the seven hidapi entry points, and the control
// socket. See fakehid.h.
#include "fakehid.h"

#include <hidapi.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

// The record kept for one plugged interface. Handles opened on it share it through a shared_ptr,
// so a handle still reaches it after a replug under the same path has put a new Iface in byPath.
struct Iface {
  fakehid::Interface info;
  // Cleared only by unplugLocked. A cleared Iface stays cleared: Plug and Reset replace it rather
  // than reviving it.
  bool present = true;
  fakehid::ErrorText goneText;  // what hid_error says once unplugged
  // When set, hid_write appends a copy of this report to the writing handle's input queue; nullopt
  // means writes produce no input.
  std::optional<fakehid::Bytes> reply;
  bool writeFails = false;
  fakehid::ErrorText writeFailText;
  fakehid::Stats stats;
};

}  // namespace

// One open handle. Each hid_open_path makes a new one with its own input queue, so a report pushed
// to a path reaches every handle separately.
struct hid_device_ {
  std::shared_ptr<Iface> iface;
  std::deque<fakehid::Bytes> input;
  fakehid::ErrorText lastError;
  // Number of hid_read calls blocked on this handle right now; hid_close uses it to decide whether
  // it may delete the handle.
  int waiting = 0;
  // Set by hid_close so that a blocked hid_read wakes and returns -1 instead of reading.
  bool closed = false;
};

namespace {

// All shared state, guarded by m. Every public function and hidapi entry point takes m for its
// whole body, except that hid_read and WaitFor release it while waiting on cv.
struct State {
  std::mutex m;
  // Notified on every change a waiter may care about: unplug, plug, push, open, write, the start
  // and end of a read, and close.
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Iface>> byPath;
  std::vector<std::shared_ptr<Iface>> order;  // plug order, present ones only
  // The handles that hid_close has not yet taken. valid() checks membership here, so a closed or
  // foreign pointer is never dereferenced.
  std::set<hid_device*> live;
  std::vector<std::unique_ptr<hid_device>> raced;  // closed while a read waited
  // Counts calls on null, unknown or closed handles, plus closes that happen while a read is still
  // waiting.
  int misuse = 0;
};

// The record file (FAKEHID_RECORD): one line per open, write and close, written
// before the call returns, so it survives a process that ends at once.
int recordFd = -1;

// Does nothing unless startControlSocket opened the record file. The line goes out in one write
// call and is not buffered.
void record(const std::string& line) {
  if (recordFd < 0) return;
  const std::string out = line + "\n";
  (void)!::write(recordFd, out.data(), out.size());
}

// Lowercase, two digits per byte, no separators: {0x00, 0x34, 0x12} gives "003412", and an empty
// vector gives "".
std::string toHex(const fakehid::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Callers must hold s.m before touching any member of the returned State.
State& state() {
  static State* s = new State;  // never destroyed: reads may wait until the process ends
  return *s;
}

void removeFromOrder(State& s, const std::shared_ptr<Iface>& iface) {
  std::erase(s.order, iface);
}

// Safe to call twice: a second unplug of the same Iface keeps the first error text. Waking cv lets
// blocked reads on its handles see present == false.
void unplugLocked(State& s, const std::shared_ptr<Iface>& iface, fakehid::ErrorText error) {
  if (!iface->present) return;
  iface->present = false;
  iface->stats.present = false;
  iface->goneText = std::move(error);
  removeFromOrder(s, iface);
  s.cv.notify_all();
}

// Returns the latest Iface under that path, which may already be unplugged; callers check present
// where it matters.
std::shared_ptr<Iface> find(State& s, const std::string& path) {
  auto it = s.byPath.find(path);
  return it == s.byPath.end() ? nullptr : it->second;
}

// Counts every rejection as misuse. hid_error and hid_close test for null first, so only hid_write
// and hid_read count a null handle.
bool valid(State& s, hid_device* dev) {
  if (dev != nullptr && s.live.count(dev) != 0) return true;
  ++s.misuse;
  return false;
}

// An absent string becomes a null pointer, which is how hid_enumerate reports a missing serial or
// product string.
wchar_t* dupWide(const std::optional<std::wstring>& s) {
  return s ? wcsdup(s->c_str()) : nullptr;
}

}  // namespace

namespace fakehid {

// Open handles keep their Iface alive and see it as unplugged with the text "device reset". Their
// counts survive only inside those Ifaces; Snapshot then finds nothing and returns zeros.
void Reset() {
  State& s = state();
  const std::lock_guard lock(s.m);
  for (auto& [path, iface] : s.byPath) unplugLocked(s, iface, L"device reset");
  s.byPath.clear();
  s.order.clear();
  s.misuse = 0;
  s.cv.notify_all();
}

// Replugging a path unplugs the old Iface with no error text and starts fresh Stats, so opens and
// writes counted before are no longer visible through Snapshot.
void Plug(const Interface& info) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (auto old = find(s, info.path)) unplugLocked(s, old, std::nullopt);
  auto iface = std::make_shared<Iface>();
  iface->info = info;
  iface->stats.present = true;
  s.byPath[info.path] = iface;
  s.order.push_back(iface);
  s.cv.notify_all();
}

// An unknown path is ignored, and so is an already unplugged one, because unplugLocked returns
// early.
void Unplug(const std::string& path, ErrorText error) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (auto iface = find(s, path)) unplugLocked(s, iface, std::move(error));
}

void SetReply(const std::string& path, std::optional<Bytes> reply) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (auto iface = find(s, path)) iface->reply = std::move(reply);
}

// Reaches only handles that are still open and whose Iface is present. Handles left on a replaced
// Iface share the path string but fail the present test, so they get nothing.
void Push(const std::string& path, const Bytes& report) {
  State& s = state();
  const std::lock_guard lock(s.m);
  for (hid_device* dev : s.live) {
    if (dev->iface->info.path == path && dev->iface->present) dev->input.push_back(report);
  }
  s.cv.notify_all();
}

void SetOpenFails(const std::string& path, bool fails) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (auto iface = find(s, path)) iface->info.openFails = fails;
}

void SetWriteFails(const std::string& path, bool fails, ErrorText error) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (auto iface = find(s, path)) {
    iface->writeFails = fails;
    iface->writeFailText = std::move(error);
  }
}

// An unknown path yields default Stats, with every count zero and present false.
Stats Snapshot(const std::string& path) {
  State& s = state();
  const std::lock_guard lock(s.m);
  auto iface = find(s, path);
  return iface ? iface->stats : Stats{};
}

// The predicate is tested before the first wait and after each notification. The lookup is
// repeated each time, so a replug during the wait switches to the new interface's counts.
bool WaitFor(const std::string& path, const std::function<bool(const Stats&)>& pred,
             std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.m);
  return s.cv.wait_for(lock, timeout, [&] {
    auto iface = find(s, path);
    return pred(iface ? iface->stats : Stats{});
  });
}

int Misuse() {
  State& s = state();
  const std::lock_guard lock(s.m);
  return s.misuse;
}

}  // namespace fakehid

// ---- hidapi ----------------------------------------------------------------

extern "C" {

// A zero vendor or product ID matches any, so hid_enumerate(0, 0) lists every present interface in
// plug order. A null return means the list is empty.
hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  State& s = state();
  const std::lock_guard lock(s.m);
  hid_device_info* head = nullptr;
  hid_device_info** tail = &head;
  for (const auto& iface : s.order) {
    const fakehid::Interface& i = iface->info;
    if (vendor_id != 0 && vendor_id != i.vendor_id) continue;
    if (product_id != 0 && product_id != i.product_id) continue;
    // calloc zeroes every field not set below, including next, so the last node ends the list.
    auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    d->path = strdup(i.path.c_str());
    d->vendor_id = i.vendor_id;
    d->product_id = i.product_id;
    d->serial_number = dupWide(i.serial_number);
    d->release_number = i.release_number;
    d->manufacturer_string = dupWide(i.manufacturer_string);
    d->product_string = dupWide(i.product_string);
    d->usage_page = i.usage_page;
    d->usage = i.usage;
    d->interface_number = i.interface_number;
    d->bus_type = HID_API_BUS_USB;
    *tail = d;
    // tail always points at the link to fill next, so each node is appended in order with no pass
    // back over the list.
    tail = &d->next;
  }
  return head;
}

// Frees with std::free, matching the calloc, strdup and wcsdup that built each node; a null list
// is accepted.
void hid_free_enumeration(hid_device_info* devs) {
  while (devs != nullptr) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

// A null or unknown path, an unplugged interface, or openfail all give nullptr and count no open.
hid_device* hid_open_path(const char* path) {
  State& s = state();
  const std::lock_guard lock(s.m);
  auto iface = path != nullptr ? find(s, path) : nullptr;
  if (iface == nullptr || !iface->present || iface->info.openFails) return nullptr;
  auto* dev = new hid_device;
  dev->iface = iface;
  s.live.insert(dev);
  ++iface->stats.opens;
  record("open " + iface->info.path);
  s.cv.notify_all();
  return dev;
}

// The bytes are recorded and counted before any failure check, so a write to an unplugged or
// failing interface still appears in stats and in the record file.
int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (!valid(s, dev)) return -1;
  Iface& iface = *dev->iface;
  iface.stats.writes.emplace_back(data, data + length);
  record("write " + iface.info.path + " " + toHex(iface.stats.writes.back()));
  s.cv.notify_all();
  // Unplug takes precedence over writefail, so the unplug text is the one hid_error reports.
  if (!iface.present) {
    dev->lastError = iface.goneText;
    return -1;
  }
  if (iface.writeFails) {
    dev->lastError = iface.writeFailText;
    return -1;
  }
  // The reply is queued only on the handle that wrote, not on other handles of the same interface.
  if (iface.reply) dev->input.push_back(*iface.reply);
  return static_cast<int>(length);
}

// Blocks with no time-out until input arrives, the handle is closed, or the interface is
// unplugged.
int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  State& s = state();
  std::unique_lock lock(s.m);
  if (!valid(s, dev)) return -1;
  // Raising both counters and notifying lets "await PATH waiting N" see that the read has started
  // to block.
  ++dev->waiting;
  ++dev->iface->stats.waiting;
  s.cv.notify_all();
  // The handle cannot have been deleted while this read slept: hid_close sees waiting > 0 and
  // parks it in raced instead.
  s.cv.wait(lock, [&] { return dev->closed || !dev->iface->present || !dev->input.empty(); });
  --dev->waiting;
  --dev->iface->stats.waiting;
  s.cv.notify_all();
  // Closing wins over queued input. The last waiter to leave frees the parked handle, which
  // deletes dev, so nothing may touch dev after this line.
  if (dev->closed) {
    if (dev->waiting == 0) std::erase_if(s.raced, [&](const auto& p) { return p.get() == dev; });
    return -1;
  }
  if (!dev->iface->present) {
    dev->lastError = dev->iface->goneText;
    return -1;
  }
  fakehid::Bytes report = std::move(dev->input.front());
  dev->input.pop_front();
  // An unnumbered report loses its zero ID. For example, 00 34 12 read into a 1-byte buffer
  // returns 1 with 0x34, while a numbered 05 01 is delivered whole. A byte cut off by a short
  // buffer is lost, because the report has already been popped.
  size_t skip = !report.empty() && report[0] == 0x00 ? 1 : 0;  // unnumbered: drop the ID
  size_t n = std::min(length, report.size() - skip);
  std::memcpy(data, report.data() + skip, n);
  return static_cast<int>(n);
}

// The returned pointer points into the handle's stored text, so it is valid only until the next
// failure on that handle replaces the text or the handle is closed.
const wchar_t* hid_error(hid_device* dev) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (dev == nullptr) return nullptr;
  if (!valid(s, dev)) return nullptr;
  return dev->lastError ? dev->lastError->c_str() : nullptr;
}

void hid_close(hid_device* dev) {
  State& s = state();
  const std::lock_guard lock(s.m);
  if (dev == nullptr) return;
  if (!valid(s, dev)) return;
  // Removing the handle from live first makes every later call on the pointer count as misuse
  // rather than reach the handle.
  s.live.erase(dev);
  ++dev->iface->stats.closes;
  record("close " + dev->iface->info.path);
  dev->closed = true;
  s.cv.notify_all();
  if (dev->waiting > 0) {
    ++s.misuse;  // a read still uses this handle: keep it until that read wakes
    s.raced.emplace_back(dev);
  } else {
    delete dev;
  }
}

}  // extern "C"

// ---- control protocol ------------------------------------------------------

namespace {

// A minimal UTF-8 decoder with no validation. A stray continuation byte is kept as its own value,
// and a sequence cut off at the end keeps only the bits that were read.
std::wstring widen(std::string_view utf8) {
  std::wstring out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the number of continuation bytes: 0xC3 gives 1, 0xE2 gives 2 and 0xF0
    // gives 3.
    const int extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // Masks off the length marker. For "é" (C3 A9), 0xC3 & 0x1F = 0x03, and the loop then yields
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    out.push_back(static_cast<wchar_t>(c));
    i += 1 + extra;
  }
  return out;
}

// Empty or odd-length input is refused, so "push PATH" with no bytes gives "err bad hex".
std::optional<fakehid::Bytes> parseHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  fakehid::Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string two(hex.substr(i, 2));
    const unsigned long v = std::strtoul(two.c_str(), &end, 16);
    // If strtoul stopped before the end of the two characters, the pair was not all hex digits
    // (for example "0g").
    if (*end != '\0') return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// The rest of the line after the stream's position, without the separating space.
std::string restOfLine(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  // Only one space is dropped, so any further leading spaces stay in the text.
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

// An empty rest of line means no text, so hid_error returns null rather than an empty string.
fakehid::ErrorText optionalText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return widen(text);
}

// Options are taken in any order and a later duplicate overrides an earlier one. An unknown option
// returns before Plug, so nothing is plugged.
std::string plugCommand(std::istringstream& in, const std::string& path) {
  fakehid::Interface info;
  info.path = path;
  std::string arg;
  while (in >> arg) {
    const auto eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    // A key without '=' gets an empty value, which hex16 reads as 0; this is how the bare
    // "openfail" flag parses.
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    auto hex16 = [&] { return static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 16)); };
    if (key == "vid") info.vendor_id = hex16();
    else if (key == "pid") info.product_id = hex16();
    else if (key == "release") info.release_number = hex16();
    else if (key == "usage_page") info.usage_page = hex16();
    else if (key == "usage") info.usage = hex16();
    else if (key == "iface") info.interface_number = std::atoi(value.c_str());
    else if (key == "serial") info.serial_number = widen(value);
    else if (key == "manufacturer") info.manufacturer_string = widen(value);
    else if (key == "product") info.product_string = widen(value);
    else if (key == "openfail") info.openFails = true;
    else return "err unknown option " + key;
  }
  fakehid::Plug(info);
  return "ok";
}

}  // namespace

namespace fakehid {

// Only reset and misuse need no path; every other verb needs one, and an unknown verb gets an
// error.
std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, path;
  in >> verb;
  if (verb == "reset") {
    Reset();
    return "ok";
  }
  if (verb == "misuse") return "ok " + std::to_string(Misuse());
  if (!(in >> path)) return "err missing path";
  if (verb == "plug") return plugCommand(in, path);
  if (verb == "unplug") {
    const ErrorText text = optionalText(restOfLine(in));
    if (path != "*") {
      Unplug(path, text);
      return "ok";
    }
    // The paths are copied under the lock and unplugged after it is released, because Unplug takes
    // the same non-recursive mutex. Any text given after "*" is not used.
    std::vector<std::string> paths;
    {
      State& s = state();
      const std::lock_guard lock(s.m);
      for (const auto& iface : s.order) paths.push_back(iface->info.path);
    }
    for (const auto& p : paths) Unplug(p, std::nullopt);
    return "ok";
  }
  if (verb == "reply" || verb == "push") {
    std::string hex;
    in >> hex;
    // A missing HEX leaves hex empty, which parseHex refuses.
    if (verb == "reply" && hex == "-") {
      SetReply(path, std::nullopt);
      return "ok";
    }
    auto bytes = parseHex(hex);
    if (!bytes) return "err bad hex";
    if (verb == "reply") SetReply(path, *bytes);
    else Push(path, *bytes);
    return "ok";
  }
  if (verb == "openfail" || verb == "writefail") {
    // A missing or non-numeric flag leaves on at 0, which turns the failure off.
    int on = 0;
    in >> on;
    if (verb == "openfail") SetOpenFails(path, on != 0);
    else SetWriteFails(path, on != 0, optionalText(restOfLine(in)));
    return "ok";
  }
  if (verb == "stats") {
    const Stats st = Snapshot(path);
    std::string writes;
    for (const auto& w : st.writes) writes += (writes.empty() ? "" : ",") + toHex(w);
    return "ok opens=" + std::to_string(st.opens) + " closes=" + std::to_string(st.closes) +
           " waiting=" + std::to_string(st.waiting) + " present=" + (st.present ? "1" : "0") +
           " writes=" + writes;
  }
  if (verb == "await") {
    std::string what;
    int n = 0, ms = 0;
    if (!(in >> what >> n >> ms)) return "err usage: await PATH opens|closes|waiting|writes N MS";
    std::function<int(const Stats&)> count;
    if (what == "opens") count = [](const Stats& st) { return st.opens; };
    else if (what == "closes") count = [](const Stats& st) { return st.closes; };
    else if (what == "waiting") count = [](const Stats& st) { return st.waiting; };
    else if (what == "writes") count = [](const Stats& st) { return static_cast<int>(st.writes.size()); };
    else return "err unknown count " + what;
    // Runs on the connection's thread, so a long await blocks only that connection; other
    // connections keep being served.
    const bool ok = WaitFor(path, [&](const Stats& st) { return count(st) >= n; }, std::chrono::milliseconds(ms));
    return ok ? "ok" : "err timeout";
  }
  return "err unknown command " + verb;
}

}  // namespace fakehid

namespace {

// Bytes are collected until a newline, because one read may hold part of a line or several lines;
// each complete line gets exactly one answer line.
void serveConnection(int fd) {
  std::string pending;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream or a read error ends the connection, and the socket is then closed.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // A trailing carriage return is dropped, so CRLF line ends work too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string answer = fakehid::Command(line) + "\n";
      // MSG_NOSIGNAL makes a peer that has gone away give an error here instead of raising SIGPIPE
      // in the host process.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  ::close(fd);
}

// Made while the library loads, so the socket exists before the program runs.
__attribute__((constructor)) void startControlSocket() {
  // O_APPEND keeps whole lines together even when several processes share the file.
  if (const char* rec = std::getenv("FAKEHID_RECORD"); rec != nullptr && *rec != '\0') {
    recordFd = ::open(rec, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  // Programs this one starts may inherit the preload; they must not take over
  // the socket or the record.
  const std::string path = std::getenv("FAKEHID_CONTROL") ? std::getenv("FAKEHID_CONTROL") : "";
  ::unsetenv("FAKEHID_CONTROL");
  ::unsetenv("FAKEHID_RECORD");
  // Unsetting both variables happens before this test, so children lose them even when no socket
  // is made.
  if (path.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path, otherwise no socket is made.
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::unlink(path.c_str());
  // Any failure leaves the process running with no control socket; only the in-process API
  // remains.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  // The control threads take no signals: the host process decides which of its
  // threads handle them, and may do so only after this runs.
  sigset_t all, previous;
  // Threads inherit the creating thread's signal mask, so every signal is blocked just around the
  // thread's creation and the host's own mask is restored afterwards.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread([fd] {
    for (;;) {
      // Accepted sockets are also close-on-exec, so programs the host starts do not keep
      // connections open.
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Interrupted or aborted accepts are retried; any other error ends the accept thread for
        // good.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Each connection gets its own detached thread, so a blocking await on one connection does
      // not stall the others.
      std::thread(serveConnection, c).detach();
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
