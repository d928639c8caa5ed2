// Access to the measuring device over hidapi: finding it, opening it, the one
// request/reply exchange it understands, and closing it.
//
// The layer adds to hidapi the report-ID byte in front of every output report, a
// process-wide lock around enumeration and opening, a lock around each device's
// handle, the closed state of an open device and the error texts the page sees.
// hidapi initialises itself on first use; this layer never calls hid_init or
// hid_exit and never changes a handle's blocking mode.
//
// Calling discipline: at most one operation on a HidDevice at a time, and never
// Close while a WriteReport, ReadReport or takeReading of the same device runs
// (the device bridge keeps to this with its slot lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct hid_device_;

namespace device {

// The measuring device. It uses unnumbered reports.
inline constexpr std::uint16_t kVendorID = 0x03EB;
inline constexpr std::uint16_t kProductID = 0x0011;

// Error texts that reach the page unchanged.
inline constexpr char kOpenFailed[] = "hidapi: failed to open device";
inline constexpr char kDeviceClosed[] = "hid: device closed";
inline constexpr char kUnknownFailure[] = "hidapi: unknown failure";

// A result next to an error text. The error is absent on success.
template <class T>
struct Result {
  T value{};
  std::optional<std::string> err;

  bool ok() const { return !err.has_value(); }

  static Result Ok(T v) {
    Result r;
    r.value = std::move(v);
    return r;
  }
  static Result Fail(std::string text) {
    Result r;
    r.err = std::move(text);
    return r;
  }
};

// One HID interface as an enumeration lists it. The strings are UTF-8; an absent
// or malformed string from hidapi is empty.
struct DeviceRecord {
  std::string path;  // the system's path of the interface, bytes as hidapi gives them
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t release_number = 0;  // BCD
  std::string serial_number;
  std::string manufacturer_string;
  std::string product_string;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;  // -1 when the system does not tell it

  bool operator==(const DeviceRecord&) const = default;
};

class HidDevice;
Result<std::unique_ptr<HidDevice>> openDevice(const DeviceRecord& record);

// An open device. Made only by openDevice; closed by Close or when destroyed.
// Once closed it stays closed.
class HidDevice {
 public:
  ~HidDevice() { Close(); }
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;

  const DeviceRecord& Record() const { return record_; }

  // Sends one output report: the report ID 0x00, then data. The value is the
  // count hidapi reports (report-ID byte included). Empty data sends nothing.
  Result<int> WriteReport(std::span<const std::uint8_t> data);

  // Waits, without a time-out, for the next input report and places at most
  // buffer.size() bytes of it in buffer; the value is the count placed. An empty
  // buffer returns 0 at once without touching the device.
  Result<int> ReadReport(std::span<std::uint8_t> buffer);

  // Releases the handle. Closing cannot fail; a second Close does nothing.
  void Close();

 private:
  friend Result<std::unique_ptr<HidDevice>> openDevice(const DeviceRecord& record);
  HidDevice(DeviceRecord record, hid_device_* handle) : record_(std::move(record)), handle_(handle) {}

  hid_device_* currentHandle();
  std::string lastError(hid_device_* handle);

  const DeviceRecord record_;
  std::mutex handleLock_;
  hid_device_* handle_;  // guarded by handleLock_; null once closed
};

// Every HID interface of the given vendor and product, in the system's order.
// Never fails: a failure inside hidapi gives the empty list.
std::vector<DeviceRecord> enumerateDevices(std::uint16_t vendorID, std::uint16_t productID);

// Opens the interface at record.path. The error is kOpenFailed.
Result<std::unique_ptr<HidDevice>> openDevice(const DeviceRecord& record);

// The measuring exchange: sends the request 0x01 and forms the reading from the
// first two bytes of the reply, least significant first. A failed write goes
// unnoticed; only the read decides. Bytes the reply does not fill count as 0.
Result<std::uint16_t> takeReading(HidDevice& device);

// UTF-8 form of a NUL-terminated wide string; empty when it is null or malformed.
std::string toUTF8(const wchar_t* text);

}  // namespace device
