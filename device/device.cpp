/*
 * Wraps hidapi for the measuring device. Enumeration and opening share one process-wide mutex and
 * turn hidapi's wide strings into UTF-8 through toUTF8. Each HidDevice guards its handle with its
 * own mutex: WriteReport and ReadReport fetch the handle under it and call hidapi outside it. On
 * failure, lastError reports a closed device when Close has cleared the handle meanwhile.
 * takeReading builds the single request/reply exchange on those two calls.
 */
#include "device/device.h"

#include <hidapi.h>

#include <cwchar>
#include <type_traits>

namespace device {

namespace {

// Enumeration and opening run one at a time in the whole process.
std::mutex enumerationLock;

// Encodes one code point as one to four bytes chosen by its range: 0xE9 becomes 0xC3 0xA9.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

std::string toUTF8(const wchar_t* text) {
  if (text == nullptr) return {};
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // The cast goes through the unsigned form of wchar_t so a signed wchar_t cannot sign-extend
    // into char32_t.
    auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(*p));
    if constexpr (sizeof(wchar_t) == 2) {  // UTF-16: join surrogate pairs
      // A high surrogate must be followed by a low one: 0xD83D then 0xDE00 gives 0x10000 + (0x3D
      // << 10) + 0x200 = 0x1F600. A high surrogate at the end meets the terminating 0, which fails
      // the check.
      if (c >= 0xD800 && c <= 0xDBFF) {
        const auto low = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(p[1]));
        if (low < 0xDC00 || low > 0xDFFF) return {};
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++p;
      } else if (isSurrogate(c)) {
        return {};
      }
    } else if (isSurrogate(c) || c > 0x10FFFF) {  // UTF-32
      return {};
    }
    appendUTF8(out, c);
  }
  return out;
}

std::vector<DeviceRecord> enumerateDevices(std::uint16_t vendorID, std::uint16_t productID) {
  const std::lock_guard lock(enumerationLock);
  std::vector<DeviceRecord> records;
  // A null list, for no match, leaves the records empty. The list is freed only after every string
  // has been copied out.
  hid_device_info* list = hid_enumerate(vendorID, productID);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) {
    records.push_back({
        .path = d->path != nullptr ? std::string(d->path) : std::string(),
        .vendor_id = d->vendor_id,
        .product_id = d->product_id,
        .release_number = d->release_number,
        .serial_number = toUTF8(d->serial_number),
        .manufacturer_string = toUTF8(d->manufacturer_string),
        .product_string = toUTF8(d->product_string),
        .usage_page = d->usage_page,
        .usage = d->usage,
        .interface_number = d->interface_number,
    });
  }
  if (list != nullptr) hid_free_enumeration(list);
  return records;
}

Result<std::unique_ptr<HidDevice>> openDevice(const DeviceRecord& record) {
  const std::lock_guard lock(enumerationLock);
  hid_device* handle = hid_open_path(record.path.c_str());
  if (handle == nullptr) return Result<std::unique_ptr<HidDevice>>::Fail(kOpenFailed);
  return Result<std::unique_ptr<HidDevice>>::Ok(std::unique_ptr<HidDevice>(new HidDevice(record, handle)));
}

// Takes handleLock_, which Close also holds while clearing the handle, so the value is either the
// open handle or null.
hid_device_* HidDevice::currentHandle() {
  const std::lock_guard lock(handleLock_);
  return handle_;
}

// The error of a failed hidapi call. The handle is read again: a device closed
// meanwhile reports that instead of asking hidapi about a released handle.
std::string HidDevice::lastError(hid_device_* handle) {
  if (currentHandle() == nullptr) return kDeviceClosed;
  const wchar_t* text = hid_error(handle);
  if (text == nullptr) return kUnknownFailure;
  return "hidapi: " + toUTF8(text);
}

Result<int> HidDevice::WriteReport(std::span<const std::uint8_t> data) {
  // Empty data gives a default Result, which is ok with value 0, and never reaches the device.
  if (data.empty()) return {};
  hid_device* handle = currentHandle();
  if (handle == nullptr) return Result<int>::Fail(kDeviceClosed);
  std::vector<std::uint8_t> report;
  report.reserve(data.size() + 1);
  // hidapi expects the report ID as the first byte, so the returned count includes it: 3 data
  // bytes give 4.
  report.push_back(0x00);  // unnumbered report
  report.insert(report.end(), data.begin(), data.end());
  const int n = hid_write(handle, report.data(), report.size());
  // hidapi signals failure with -1; any other count, 0 included, is a success.
  if (n != -1) return Result<int>::Ok(n);
  return Result<int>::Fail(lastError(handle));
}

Result<int> HidDevice::ReadReport(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  hid_device* handle = currentHandle();
  if (handle == nullptr) return Result<int>::Fail(kDeviceClosed);
  const int n = hid_read(handle, buffer.data(), buffer.size());
  if (n != -1) return Result<int>::Ok(n);
  return Result<int>::Fail(lastError(handle));
}

void HidDevice::Close() {
  const std::lock_guard lock(handleLock_);
  if (handle_ == nullptr) return;
  // handle_ becomes null under the lock, so later reads and writes see kDeviceClosed and a second
  // Close returns early.
  hid_close(handle_);
  handle_ = nullptr;
}

Result<std::uint16_t> takeReading(HidDevice& device) {
  static constexpr std::uint8_t kRequest[] = {0x01};
  (void)device.WriteReport(kRequest);  // only the reply decides
  std::uint8_t reply[2] = {0, 0};
  auto read = device.ReadReport(reply);
  if (!read.ok()) return Result<std::uint16_t>::Fail(std::move(*read.err));
  // Least significant byte first: reply bytes 0x34, 0x12 give 0x1234, which is 4660.
  return Result<std::uint16_t>::Ok(static_cast<std::uint16_t>(reply[0] + 256 * reply[1]));
}

}  // namespace device
