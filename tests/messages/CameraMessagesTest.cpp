// The virtual camera's own message encoders and its stream cutter against bytes written out from the
// message tables, so that the end-to-end tests rest on a camera side that is right by itself.
#include "VirtualCameraChannel0.h"
#include "VirtualCameraMessages.h"

#include <gtest/gtest.h>

#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

TEST(CameraMessagesTest, CommonMessagesMatchTheTables)
{
    // Sizes are little-endian: the header size 0x14 sits at offset 6 and the message size 0x14 at
    // offset 8. The 16 common bytes are followed by the 4-byte value 1 for true, which makes 20
    // bytes.
    EXPECT_EQ(EncodeEnableEvents(true), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x01, 0x01, 0x14, 0x00, 0x14, 0x00,
                                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
    // The header takes 0x1C = 28 bytes and the two characters bring the message to 0x1E = 30. The
    // last two words before the text are its length, 2, and the offset where it starts, 28.
    EXPECT_EQ(EncodeCommonError(0x01000001, 0x67, 0x05, "ab"),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x01, 0xFF, 0x1C, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x67, 0x05, 0x00, 0x00, 0x02, 0x00, 0x1C, 0x00,
                                    'a', 'b'}));
    CommonErrorMessage decoded;
    // Uses other values than the byte comparison above, so a decoder that ignored its input could
    // not pass by returning those.
    ASSERT_TRUE(DecodeCommonError(EncodeCommonError(0x02000003, 0x66, 0x84, "text"), decoded));
    EXPECT_EQ(decoded.errorId, 0x02000003u);
    EXPECT_EQ(decoded.sourceClass, 0x66);
    EXPECT_EQ(decoded.sourceType, 0x84);
    EXPECT_EQ(decoded.text, "text");
}

TEST(CameraMessagesTest, DeviceInfoReplyPutsEveryFieldAtItsOffset)
{
    // The numbers differ from one another where fields are neighbours, so that two swapped fields
    // would show up in the byte comparison.
    DeviceInfoRecord info;
    info.deviceType = 0x0A;
    info.enumerationMajorFrom = 1;
    info.enumerationMajorTo = 2;
    info.deviceFlags = 0x11223344;
    info.manufacturerId = 0x01;
    info.modelId = 0x02;
    info.mountInterfaceId = 0x03;
    info.hardwareRevision = 0x04;
    info.hardwareConfig = 0x05;
    // Goes out lowest byte first, as 0C 00 05 01 at offset 44, the last four bytes of the fixed
    // part.
    info.firmwareVersion = 0x0105000C;
    info.firmwareVersionText = "F";
    info.manufacturerName = "M";
    info.modelName = "N";
    info.mountInterfaceName = "I";
    info.serialNumber = "S";
    info.additionalDescription = std::string(90, 'D'); // longer than its field: cut to 80
    const std::vector<uint8_t> reply = VirtualCameraChannel0::EncodeDeviceInfoReply(info, 288);
    ASSERT_EQ(reply.size(), 288u);
    // The fixed part of 48 bytes: 16 of common header, then the device fields from offset 16.
    // Header size and message size are both 0x0120 = 288, because this reply has no payload after
    // its header.
    const std::vector<uint8_t> head = {0x11, 0x22, 0x33, 0x44, 0x64, 0x81, 0x20, 0x01, 0x20, 0x01, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x00, 0x44, 0x33, 0x22, 0x11,
                                       0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                       0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x05, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 48), head);
    // Five text fields of 32 bytes start at 48, and 48 + 5 * 32 = 208 is where the description
    // begins. Each text here has one character, so the byte after it has to be zero.
    for (std::size_t offset : {48u, 80u, 112u, 144u, 176u})
        EXPECT_EQ(reply[offset + 1], 0) << offset;
    EXPECT_EQ(reply[48], 'F');
    EXPECT_EQ(reply[80], 'M');
    EXPECT_EQ(reply[112], 'N');
    EXPECT_EQ(reply[144], 'I');
    EXPECT_EQ(reply[176], 'S');
    // The description fills its 80 bytes from 208 to 288 completely, which leaves no room for a
    // terminating zero.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 208, reply.end()), std::vector<uint8_t>(80, 'D'));

    // A header size of 48 ends the reply before the texts. The first 16 bytes are left out of the
    // comparison because the two sizes in them differ from those of the long reply.
    const std::vector<uint8_t> old = VirtualCameraChannel0::EncodeDeviceInfoReply(info, 48);
    ASSERT_EQ(old.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(old.begin() + 16, old.end()), std::vector<uint8_t>(head.begin() + 16, head.end()));
    EXPECT_EQ(DecodeMessageHeader(old.data()).headerSize, 48);
    EXPECT_EQ(DecodeMessageHeader(old.data()).messageSize, 48u);
    // A size of 300 asks for 12 bytes beyond the known 288; the last of them shows the 0xEE
    // filler, which a reader can tell from zeroed fields.
    const std::vector<uint8_t> longer = VirtualCameraChannel0::EncodeDeviceInfoReply(info, 300);
    ASSERT_EQ(longer.size(), 300u);
    EXPECT_EQ(longer[299], 0xEE);
}

TEST(CameraMessagesTest, ChannelListReplyLaysOutEachDescriptorKind)
{
    // The transport type and the size are left at their defaults, which the expected bytes show as
    // 1 and 0x10 = 16.
    Channel0Descriptor usb;
    usb.channel = 2;
    usb.majorFrom = 1;
    usb.majorTo = 2;
    usb.flags = 0x01020304;
    usb.endpoint = 3;
    usb.enableBurstIn = true;
    Channel0Descriptor tcp;
    tcp.transportType = 2;
    tcp.channel = 4;
    tcp.subChannel = 1;
    // 7382 is 0x1CD6, so the port appears as D6 1C 00 00 in the last four bytes of the 16-byte TCP
    // layout.
    tcp.port = 7382;
    // Two bytes more than the TCP layout needs; the encoder fills them with 0xEE.
    tcp.descriptorSize = 18;
    Channel0Descriptor other;
    other.transportType = 7;
    other.channel = 9;
    // 12 bytes hold the common part alone, with neither endpoint nor port behind it.
    other.descriptorSize = 12;
    // The message size is the 20-byte header plus the three descriptors: 20 + 16 + 18 + 12 = 66,
    // or 0x42. The entry count 3 stands in the last four bytes of that header.
    const std::vector<uint8_t> reply = VirtualCameraChannel0::EncodeChannelListReply({usb, tcp, other}, 20, {});
    const std::vector<uint8_t> expected = {
        0x11, 0x22, 0x33, 0x44, 0x64, 0x82, 0x14, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 66 bytes
        0x03, 0x00, 0x00, 0x00,                                                                          // 3 entries
        0x10, 0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0x00, 0x04, 0x03, 0x02, 0x01, 0x03, 0x01, 0x00, 0x00,  // USB
        0x12, 0x00, 0x02, 0x04, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD6, 0x1C, 0x00, 0x00,  // TCP
        0xEE, 0xEE,                                                                                      // its rest
        0x0C, 0x00, 0x07, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};                         // type 7
    EXPECT_EQ(reply, expected);
}

TEST(CameraMessagesTest, StreamCutsMessagesAcrossAndWithinChunks)
{
    const std::vector<uint8_t> first = BuildMessage(0x66, 0x02, {}, {1, 2, 3});
    const std::vector<uint8_t> second = BuildMessage(0x66, 0x03, {9, 9, 9, 9});
    std::vector<uint8_t> stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    MessageStream cutter;
    std::vector<std::vector<uint8_t>> complete;
    // Feeding single bytes splits both headers at every position, so the cutter has to carry a
    // partial header from one Append to the next.
    for (uint8_t byte : stream)
        cutter.Append(&byte, 1, complete);
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[0], first);
    EXPECT_EQ(complete[1], second);
    // Nothing may be left over after the second message, since its last byte was also the last
    // byte of the stream.
    EXPECT_EQ(cutter.Pending(), 0u);

    std::vector<uint8_t> bad = BuildMessage(0x66, 0x02, {});
    // Offset 6 is the low byte of the header size; the high byte is already zero, so the field now
    // reads 8.
    bad[6] = 8; // header size below 16
    cutter.Append(bad.data(), bad.size(), complete);
    EXPECT_TRUE(cutter.IsBroken());
    // Once broken, the cutter no longer knows where a message starts. Even this well-formed
    // message must be ignored, and the count stays at 2.
    cutter.Append(first.data(), first.size(), complete);
    EXPECT_EQ(complete.size(), 2u);
}

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
