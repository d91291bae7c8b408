// The USBD helpers on well-formed and hostile configuration descriptors.
#include <gtest/gtest.h>

#include <vector>

#include "platform/pool.h"
#include "platform/usb/usb.h"

namespace {

std::vector<uint8_t> Config(std::vector<uint8_t> body) {
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    for (uint8_t b : body) c.push_back(b);
    c[2] = static_cast<uint8_t>(c.size());
    return c;
}

ULONG Size(const std::vector<uint8_t>& c) { return static_cast<ULONG>(c.size()); }

TEST(Usbd, ParsesInterfacesAndBuildsTheSelection) {
    auto c = Config({9, 4, 0, 0, 2, 0xFF, 0, 0, 0, 7, 5, 0x81, 1, 0, 0, 1, 7, 5, 0x82, 3, 1, 0, 8,
                     9, 4, 0, 1, 2, 0xFF, 0, 0, 0, 7, 5, 0x81, 1, 0, 0x14, 1, 7, 5, 0x82, 3, 1, 0, 8});
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(c.data());
    USB_INTERFACE_DESCRIPTOR* alt0 = USBD_ParseConfigurationDescriptorEx(cd, Size(c), cd, 0, -1, -1, -1, -1);
    ASSERT_NE(alt0, nullptr);
    EXPECT_EQ(alt0->bAlternateSetting, 0);
    USB_INTERFACE_DESCRIPTOR* alt1 = USBD_ParseConfigurationDescriptorEx(cd, Size(c), cd, 0, 1, -1, -1, -1);
    ASSERT_NE(alt1, nullptr);
    EXPECT_EQ(alt1->bAlternateSetting, 1);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, Size(c), cd, 1, -1, -1, -1, -1), nullptr);

    USBD_INTERFACE_LIST_ENTRY list[2] = {{alt0, nullptr}, {nullptr, nullptr}};
    URB* urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_NE(list[0].Interface, nullptr);
    EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(urb->UrbHeader.Length, offsetof(_URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(2));
    ExFreePool(urb);
}

TEST(Usbd, MalformedDescriptorsEndTheWalk) {
    // A zero-length descriptor before the interface, and an interface that runs past the end.
    for (auto body : {std::vector<uint8_t>{0, 4, 9, 4, 0, 0, 0, 0, 0, 0, 0},
                      std::vector<uint8_t>{9, 4, 0, 0, 0, 0, 0}}) {
        auto c = Config(body);
        auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(c.data());
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, Size(c), cd, 0, -1, -1, -1, -1), nullptr);
    }
    // A total length shorter than the configuration descriptor itself.
    auto c = Config({9, 4, 0, 0, 0, 0, 0, 0, 0});
    c[2] = 4;
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(c.data());
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, Size(c), cd, 0, -1, -1, -1, -1), nullptr);
}

// A descriptor whose total length claims more than the buffer holds is walked only as far as
// the buffer goes: an interface past the buffer's end (here in memory that happens to follow it)
// is never read.
TEST(Usbd, TotalLengthBeyondTheBufferIsNotBelieved) {
    auto c = Config({9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0});
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(c.data());
    const ULONG received = 9 + 9;  // the second interface did not arrive
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(cd, received, cd, 0, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, received, cd, 1, -1, -1, -1, -1), nullptr);
    EXPECT_NE(USBD_ParseConfigurationDescriptorEx(cd, Size(c), cd, 1, -1, -1, -1, -1), nullptr);
    // Less than the configuration descriptor itself: nothing is read.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, 8, cd, 0, -1, -1, -1, -1), nullptr);
}

// A "next descriptor" loop ends: a start at the end of the buffer finds nothing (it does not
// begin again at the start).
TEST(Usbd, NextDescriptorLoopEndsAtTheEndOfTheBuffer) {
    auto c = Config({9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 1, 0, 0x04, 1});
    int visited = 0;
    for (auto* d = USBD_ParseDescriptors(c.data(), static_cast<ULONG>(c.size()), c.data(), -1); d && visited < 10;
         d = USBD_ParseDescriptors(c.data(), static_cast<ULONG>(c.size()), reinterpret_cast<UCHAR*>(d) + d->bLength, -1))
        ++visited;
    EXPECT_EQ(visited, 3);
    EXPECT_EQ(USBD_ParseDescriptors(c.data(), static_cast<ULONG>(c.size()), c.data() + c.size(), 5), nullptr);
}

TEST(Usbd, ReservedPacketMultiplierIsNoBandwidth) {
    EXPECT_EQ(UsbEndpointBytesPerInterval(0x1400), 3072u);
    EXPECT_EQ(UsbEndpointBytesPerInterval(0x1C00), 0u);
}

}  // namespace
