// The access layer against the simulated device, linked in place of hidapi.
#include "device/device.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakehid.h"

namespace {

using namespace std::chrono_literals;
using fakehid::Bytes;

// Path the simulated interface is plugged at before each test; the tests open it through a record
// carrying only this path.
constexpr char kPath[] = "/dev/hidraw-test0";

// Builds a simulated interface with only the path set. The other fields keep fakehid's defaults,
// which the enumeration test shows match kVendorID and kProductID.
fakehid::Interface iface(std::string path) {
  fakehid::Interface i;
  i.path = std::move(path);
  return i;
}

// Builds a DeviceRecord carrying only the path. openDevice needs nothing more to find the plugged
// interface, as every open through record(kPath) shows.
device::DeviceRecord record(std::string path) {
  device::DeviceRecord r;
  r.path = std::move(path);
  return r;
}

class DeviceTest : public ::testing::Test {
 protected:
  // Reset clears the interfaces and counters of earlier tests, so counts such as opens and closes
  // start at zero in every test.
  void SetUp() override {
    fakehid::Reset();
    fakehid::Plug(iface(kPath));
  }
  // Every test in this fixture, the lock tests included, ends by checking that no call reached the
  // simulated hidapi with a handle already released.
  void TearDown() override { EXPECT_EQ(fakehid::Misuse(), 0) << "a call reached hidapi with a released handle"; }

  // gtest's ASSERT cannot be used in a function returning a value, so a failed open is reported
  // with EXPECT and its error text.
  static std::unique_ptr<device::HidDevice> open() {
    auto opened = device::openDevice(record(kPath));
    EXPECT_TRUE(opened.ok()) << opened.err.value_or("");
    return std::move(opened.value);
  }

  // Blocks for up to five seconds until the simulated device has one caller waiting in a read, so
  // the test acts only once the read really waits.
  static bool waitReading() {
    return fakehid::WaitFor(kPath, [](const fakehid::Stats& s) { return s.waiting == 1; }, 5s);
  }
};

// The report ID byte is dropped and the next two bytes form the reading, low byte first: {0x00,
// 0x34, 0x12} gives 0x34 + 0x12 * 256 = 4660. A nonzero ID is kept as data, so {0x02, 0x05} gives
// 2 + 5 * 256 = 1282.
TEST_F(DeviceTest, ReadingIsFormedFromTheFirstTwoBytesOfTheReply) {
  struct Case {
    const char* what;
    Bytes report;  // as the device sends it, report ID first
    std::uint16_t reading;
  } cases[] = {
      {"least significant byte first", {0x00, 0x34, 0x12}, 4660},
      {"largest", {0x00, 0xFF, 0xFF}, 65535},
      {"one data byte", {0x00, 0x07}, 7},
      {"no data bytes", {0x00}, 0},
      {"bytes after the second ignored", {0x00, 0x34, 0x12, 0x99, 0x42}, 4660},
      {"numbered report: the ID is the low byte", {0x02, 0x05}, 1282},
  };
  // A fresh device is opened in each round, so each exchange takes the reply just set, and one
  // request is written per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakehid::SetReply(kPath, c.report);
    auto dev = open();
    auto reading = device::takeReading(*dev);
    ASSERT_TRUE(reading.ok()) << *reading.err;
    EXPECT_EQ(reading.value, c.reading);
  }
  // Every exchange sent exactly the unnumbered request 0x01.
  const auto writes = fakehid::Snapshot(kPath).writes;
  ASSERT_EQ(writes.size(), std::size(cases));
  for (const auto& w : writes) EXPECT_EQ(w, (Bytes{0x00, 0x01}));
}

// Three data bytes plus the report-ID byte 0x00 give the count of 4. `data` is const, and the
// recorded write shows the prefix went into a separate buffer.
TEST_F(DeviceTest, WriteReportPrefixesTheReportIdAndLeavesTheCallersBytesAlone) {
  auto dev = open();
  const Bytes data{0x01, 0x02, 0x03};
  const Bytes before = data;
  auto written = dev->WriteReport(data);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value, 4);  // hidapi counts the report-ID byte
  EXPECT_EQ(data, before);
  EXPECT_EQ(fakehid::Snapshot(kPath).writes, (std::vector<Bytes>{{0x00, 0x01, 0x02, 0x03}}));
}

// The pushed report has an ID byte and three data bytes. The ID is stripped and only two bytes fit
// into buf, so 0x0C is dropped and the call returns 2.
TEST_F(DeviceTest, ReadReportDeliversAtMostTheBuffer) {
  auto dev = open();
  fakehid::Push(kPath, {0x00, 0x0A, 0x0B, 0x0C});
  std::uint8_t buf[2] = {};
  auto read = dev->ReadReport(buf);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value, 2);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0x0B);
}

// Zero-length transfers succeed with 0 before the closed state is looked at. The final check shows
// no write reached the device in either round.
TEST_F(DeviceTest, EmptyTransfersDoNotTouchTheDeviceEvenWhenClosed) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    auto dev = open();
    if (closed) dev->Close();
    auto w = dev->WriteReport({});
    auto r = dev->ReadReport({});
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.value, 0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, 0);
  }
  EXPECT_TRUE(fakehid::Snapshot(kPath).writes.empty());
}

// Closing twice counts one close. After that, every transfer and the exchange fail with
// kDeviceClosed, and none of them writes to the device.
TEST_F(DeviceTest, ClosedDeviceFailsWithoutReachingHidapiAndClosesOnce) {
  auto dev = open();
  dev->Close();
  dev->Close();
  std::uint8_t buf[2];
  const std::uint8_t req[] = {0x01};
  EXPECT_EQ(dev->WriteReport(req).err, device::kDeviceClosed);
  EXPECT_EQ(dev->ReadReport(buf).err, device::kDeviceClosed);
  EXPECT_EQ(device::takeReading(*dev).err, device::kDeviceClosed);
  dev.reset();  // destruction after Close does not close again
  const auto stats = fakehid::Snapshot(kPath);
  EXPECT_EQ(stats.closes, 1);
  EXPECT_TRUE(stats.writes.empty());
}

// Destroying a device that was never closed closes it exactly once.
TEST_F(DeviceTest, DestroyingAnOpenDeviceClosesIt) {
  open().reset();
  EXPECT_EQ(fakehid::Snapshot(kPath).closes, 1);
}

// After Unplug, each call fails with "hidapi: " plus the device's text. Absent text gives
// kUnknownFailure. A lone surrogate (0xD800) makes the converted text empty, leaving only the
// prefix.
TEST_F(DeviceTest, FailuresCarryHidapisText) {
  struct Case {
    const char* what;
    fakehid::ErrorText hidapiText;
    std::string err;
  } cases[] = {
      {"text", L"No such device", "hidapi: No such device"},
      {"no text", std::nullopt, device::kUnknownFailure},
      {"non-ASCII text", L"Ger\u00e4t entfernt \u2013 \U0001F50C", "hidapi: Ger\u00e4t entfernt \u2013 \U0001F50C"},
      {"malformed text becomes empty", std::wstring{L'a', static_cast<wchar_t>(0xD800)}, "hidapi: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The interface is plugged again in each round, because the previous round unplugged it.
    fakehid::Plug(iface(kPath));
    auto dev = open();
    fakehid::Unplug(kPath, c.hidapiText);
    std::uint8_t buf[2];
    const std::uint8_t req[] = {0x01};
    EXPECT_EQ(dev->WriteReport(req).err, c.err);
    EXPECT_EQ(dev->ReadReport(buf).err, c.err);
    EXPECT_EQ(device::takeReading(*dev).err, c.err);
  }
}

// An open that fails on a plugged path and one on a path never plugged give the same kOpenFailed
// text and a null device.
TEST_F(DeviceTest, OpenFailsWithOneText) {
  fakehid::SetOpenFails(kPath, true);
  for (const char* path : {kPath, "/dev/hidraw-missing"}) {
    SCOPED_TRACE(path);
    auto opened = device::openDevice(record(path));
    EXPECT_EQ(opened.err, device::kOpenFailed);
    EXPECT_EQ(opened.value, nullptr);
  }
}

// Only interfaces matching both IDs are listed, in the order they were plugged, so "other" with
// vendor 0x1234 is skipped. Strings that are absent or not valid code points become empty. A
// device opened from a record returns that same record.
TEST_F(DeviceTest, EnumerationListsEachMatchingInterfaceWithItsFields) {
  fakehid::Reset();
  EXPECT_TRUE(device::enumerateDevices(device::kVendorID, device::kProductID).empty());

  auto a = iface("/dev/hidraw-a");
  a.release_number = 0x0102;
  a.manufacturer_string = L"K\u00f6lva";
  a.product_string = std::wstring{static_cast<wchar_t>(0x110000)};  // not a code point
  auto other = iface("/dev/hidraw-other");
  other.vendor_id = 0x1234;
  auto b = iface("/dev/hidraw-b");
  b.serial_number = L"SN-2";
  b.usage_page = 0x0001;
  b.usage = 0x0006;
  b.interface_number = -1;
  for (const auto& i : {a, other, b}) fakehid::Plug(i);

  const auto records = device::enumerateDevices(device::kVendorID, device::kProductID);
  ASSERT_EQ(records.size(), 2u);
  // In the record's field order: absent and malformed strings become empty.
  auto expected = record("/dev/hidraw-a");
  expected.vendor_id = 0x03EB;
  expected.product_id = 0x0011;
  expected.release_number = 0x0102;
  expected.manufacturer_string = "K\u00f6lva";
  expected.usage_page = 0xFF00;
  expected.usage = 0x0001;
  expected.interface_number = 0;
  EXPECT_EQ(records[0], expected);
  EXPECT_EQ(records[1].path, "/dev/hidraw-b");
  EXPECT_EQ(records[1].serial_number, "SN-2");
  EXPECT_EQ(records[1].interface_number, -1);

  auto dev = device::openDevice(records[1]);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev.value->Record(), records[1]);
}

// The request cannot be sent: the exchange still waits for, and takes, the reply.
TEST_F(DeviceTest, FailedRequestStillWaitsForTheReply) {
  // The write fails with "Broken pipe", yet takeReading keeps waiting for the reply. The pushed
  // {0x00, 0x2A, 0x00} then yields 42.
  fakehid::SetWriteFails(kPath, true, L"Broken pipe");
  auto dev = open();
  auto reading = std::async(std::launch::async, [&] { return device::takeReading(*dev); });
  ASSERT_TRUE(waitReading());
  fakehid::Push(kPath, {0x00, 0x2A, 0x00});
  auto result = reading.get();
  ASSERT_TRUE(result.ok()) << *result.err;
  EXPECT_EQ(result.value, 42);
}

// Tests of the locks, which the thread-sanitizer build runs.
class DeviceLockTest : public DeviceTest {};

// A read blocked on a silent device ends only when the device is unplugged, with hidapi's text.
// The later Close still counts one close.
TEST_F(DeviceLockTest, UnplugDuringAWaitingReadEndsIt) {
  auto dev = open();  // the device answers nothing
  auto reading = std::async(std::launch::async, [&] { return device::takeReading(*dev); });
  ASSERT_TRUE(waitReading());
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
  fakehid::Unplug(kPath, L"No such device");
  EXPECT_EQ(reading.get().err, "hidapi: No such device");
  dev->Close();
  EXPECT_EQ(fakehid::Snapshot(kPath).closes, 1);
}

// Two threads close the same device in each of 20 rounds, and each round adds exactly one close,
// for 20 in all.
TEST_F(DeviceLockTest, ConcurrentClosesCloseOnce) {
  for (int round = 0; round < 20; ++round) {
    auto dev = open();
    std::thread a([&] { dev->Close(); });
    std::thread b([&] { dev->Close(); });
    a.join();
    b.join();
  }
  EXPECT_EQ(fakehid::Snapshot(kPath).closes, 20);
}

// Four threads each enumerate, open and read 25 times: 100 opens. Every device is destroyed at the
// end of its iteration, giving 100 closes. The reply {0x00, 0x01, 0x00} reads as 1.
TEST_F(DeviceLockTest, ConcurrentEnumerationAndOpening) {
  fakehid::SetReply(kPath, Bytes{0x00, 0x01, 0x00});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        auto records = device::enumerateDevices(device::kVendorID, device::kProductID);
        ASSERT_EQ(records.size(), 1u);
        auto dev = device::openDevice(records.front());
        ASSERT_TRUE(dev.ok());
        EXPECT_EQ(device::takeReading(*dev.value).value, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto stats = fakehid::Snapshot(kPath);
  EXPECT_EQ(stats.opens, 100);
  EXPECT_EQ(stats.closes, 100);
}

}  // namespace
