// The image objects: full images and live view frames handed out in their pool buffers and kept
// there exactly as long as someone holds them; previews and tiles over their own results; the
// status report; the format and type texts and the printed forms.
#include "Ambrel/NotificationEvent.h"

#include "ImageFixtures.h"
#include "ImageObjectsImpl.h"
#include "TraceCapture.h"
#include "VirtualCameraLiveView.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace Ovrel;
using namespace Ovrel::Ambrel;
using Ovrel::Testing::NewImageBuffer;
using Ovrel::Testing::TwoBufferPool;
namespace Lvim = Ovrel::Vyx::Testing;

namespace {

// Tests the objects through which an application sees received images. A package or protocol
// result is wrapped in a NotificationEvent, the event hands out the image object, and its Data
// gives a shared pointer into the original bytes. Event, image and data pointer each keep the
// memory alive on their own. The tests drop them in chosen orders and watch the pool's free
// buffers or the result's destroyed flag. Later parts check the live view container's geometry and
// bounds, the mapping of camera codes to public values, the error report and the printed texts.
std::shared_ptr<NotificationEvent> FullImageEvent(const Vyx::ImageReceivePackage& package)
{
    return NotificationEvent::CreateImageEvent(EventType::CameraImageReady, 1, &package);
}

std::shared_ptr<NotificationEvent> LiveViewEvent(const Vyx::ImageReceivePackage& package)
{
    // The frame is created on the heap and passed as a raw pointer, and the event takes it over. A
    // full image is passed by the address of a package that may be a temporary, so there the event
    // keeps its own handle on the buffer.
    return NotificationEvent::CreateImageEvent(EventType::CameraNewLiveViewImage, 1,
                                               new Vyx::LiveView::LiveViewImage(package));
}

// ---- Full images: zero copy and retention ----

TEST(FullImageTest, ReadsTheBytesInTheirPoolBuffer)
{
    TwoBufferPool pool;
    std::shared_ptr<const IFullImage> image;
    const unsigned char* bufferBytes = nullptr;
    {
        // 5000000 bytes exceed the initial 2 MiB (2097152 bytes) of a pool buffer, so this also
        // covers a buffer that had to grow.
        Vyx::ImageReceivePackage package = pool.Receive(5000000, "IMG_0001.YLV");
        bufferBytes = package.buffer.Get();
        // The event is a temporary and the package ends with this block, so from here on the image
        // alone keeps the buffer, and bufferBytes with it.
        image = FullImageEvent(package)->FullImage();
    }
    EXPECT_EQ(image->DataSizeBytes(), 5000000u);
    EXPECT_EQ(image->Format(), ImageFormat::Ylv);
    EXPECT_STREQ(image->FormatStr(), "YLV");
    EXPECT_EQ(image->BufferType(), ImageBufferType::Ylv);
    EXPECT_STREQ(image->BufferTypeStr(), "YLV");
    EXPECT_EQ(image->FileName(), "IMG_0001.YLV");
    std::shared_ptr<const unsigned char> data = image->Data();
    EXPECT_EQ(data.get(), bufferBytes) << "the bytes are not copied";
    // The fixture writes i / 4096 + 1 at every 4096th byte, so offset 4096 holds 2.
    EXPECT_EQ(data.get()[4096], 2);
}

// With two buffers, the one of an image comes back only when the event, the image and every
// pointer from Data are gone, in whatever order they go.
TEST(FullImageTest, BufferReturnsWhenTheLastHolderGoes)
{
    TwoBufferPool pool;
    std::shared_ptr<NotificationEvent> event = FullImageEvent(pool.Receive(100, "a"));
    std::shared_ptr<const IFullImage> image = event->FullImage();
    std::shared_ptr<const unsigned char> first = image->Data();
    std::shared_ptr<const unsigned char> second = image->Data();
    EXPECT_EQ(first.get(), second.get());
    // The count is found by taking buffers and giving them back: one of the two is in use, so 1 is
    // free.
    EXPECT_EQ(pool.FreeBuffers(), 1);

    event.reset();
    image.reset();
    EXPECT_EQ(pool.FreeBuffers(), 1) << "the Data pointers keep the buffer";
    first.reset();
    EXPECT_EQ(pool.FreeBuffers(), 1) << "the second pointer keeps the buffer";
    second.reset();
    EXPECT_EQ(pool.FreeBuffers(), 2);
}

TEST(FullImageTest, BothBuffersHeldLeaveNoneForTheNextTransfer)
{
    TwoBufferPool pool;
    std::shared_ptr<NotificationEvent> first = FullImageEvent(pool.Receive(100, "a"));
    // Event and image are temporaries that end with this statement, leaving the data pointer as
    // the sole holder of the second buffer.
    std::shared_ptr<const unsigned char> bytes = FullImageEvent(pool.Receive(100, "b"))->FullImage()->Data();
    EXPECT_FALSE(pool.HasFreeBuffer());
    first.reset();
    EXPECT_TRUE(pool.HasFreeBuffer());
    EXPECT_EQ(pool.FreeBuffers(), 1);
    bytes.reset();
    EXPECT_EQ(pool.FreeBuffers(), 2);
}

// The application may keep an image after the camera has closed and its pool has gone; the
// buffer is freed when the last pointer goes, never before.
TEST(FullImageTest, OutlivesThePoolAndFreesItsBufferLast)
{
    TwoBufferPool pool;
    std::shared_ptr<NotificationEvent> event = FullImageEvent(pool.Receive(100000, "kept"));
    std::shared_ptr<const unsigned char> data = event->FullImage()->Data();
    // The returned package is dropped at once, which puts its buffer back in the pool. The pool
    // then has one buffer in use and one free, so closing it shows what happens to each.
    pool.Receive(10, "returned at once"); // a second buffer that is free when the pool goes
    ASSERT_EQ(pool.LiveBlocks(), 2);

    pool.Close();
    // Closing frees the idle block, 2 down to 1, but must not touch the one that event and data
    // still hold.
    EXPECT_EQ(pool.LiveBlocks(), 1) << "the free buffer goes with the pool";
    event.reset();
    EXPECT_EQ(data.get()[0], 1) << "the bytes are still readable";
    EXPECT_EQ(pool.LiveBlocks(), 1);
    data.reset();
    EXPECT_EQ(pool.LiveBlocks(), 0);
}

// Application threads read one image at once; the counts are the only shared state.
TEST(FullImageTest, ThreadsReadOneImageAtOnce)
{
    TwoBufferPool pool;
    std::shared_ptr<NotificationEvent> event = FullImageEvent(pool.Receive(1000, "shared"));
    std::shared_ptr<const IFullImage> image = event->FullImage();
    event.reset();
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // Captured by value, so each thread owns a reference to the image and the main thread's
        // pointer is not shared between them.
        readers.emplace_back([image] {
            for (int i = 0; i < 200; ++i) {
                std::shared_ptr<const unsigned char> data = image->Data();
                EXPECT_EQ(data.get()[0], 1);
                EXPECT_EQ(image->DataSizeBytes(), 1000u);
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    // After the joins the threads' copies are gone, so this is the last reference and both buffers
    // must be free again. A count lost or leaked in the 800 Data calls would show up here.
    image.reset();
    EXPECT_EQ(pool.FreeBuffers(), 2);
}

TEST(BufferPtrToStdSharedTest, RetainsFromAnOffsetAndTracesAnEmptyHandleOnRelease)
{
    TwoBufferPool pool;
    {
        Vyx::ImageReceivePackage package = pool.Receive(100, "a");
        // The returned pointer starts 40 bytes into the buffer but holds the buffer as a whole.
        // That is why one buffer stays in use after the package's own handle is reset.
        std::shared_ptr<unsigned char> bytes = BufferPtrToStdShared(package.buffer, 40);
        EXPECT_EQ(bytes.get(), package.buffer.Get() + 40);
        package.buffer.Reset();
        EXPECT_EQ(pool.FreeBuffers(), 1);
    }
    EXPECT_EQ(pool.FreeBuffers(), 2);

    TraceCapture trace;
    std::shared_ptr<unsigned char> none = BufferPtrToStdShared(BufferPtr(), 16);
    // The offset is not added to an empty handle, so the caller gets a plain null and not the
    // address 16.
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_TRUE(trace.Take().empty());
    // A shared_ptr built from a pointer and a deleter runs the deleter even when the pointer is
    // null. Releasing it therefore still reaches the release code, which finds the handle empty
    // and traces that.
    none.reset();
    EXPECT_EQ(trace.Take(), (std::vector<TraceLine>{{2, "FullImage: Freeing an already released BufferPtr\n"}}));
}

// ---- Live view frames ----

struct LiveViewCase {
    const char* name;
    std::uint32_t format;
    // Zero for the uncompressed formats, whose size follows from width, height and pixel format.
    std::uint32_t compressedBytes;
    ImageFormat expected;
    const char* text;
    bool compressed;
};

// The public format list has no value for 32-bit colour or mono frames, so these report None;
// their bytes and size are still given out.
const LiveViewCase kLiveViewCases[] = {
    {"rgb24", Lvim::kLvimRgb24, 0, ImageFormat::Rgb24, "RGB24", false},
    {"compressed", Lvim::kLvimCompressed, 300, ImageFormat::Jpeg, "JPEG", true},
    {"rgb32", Lvim::kLvimRgb32, 0, ImageFormat::None, "None", false},
    {"mono8", Lvim::kLvimMono8, 0, ImageFormat::None, "None", false},
};

class LiveViewFormatTest : public ::testing::TestWithParam<LiveViewCase> {};

// The bytes are read where the container puts them (here 24 bytes after its header), in the pool
// buffer the file arrived in.
TEST_P(LiveViewFormatTest, PointsAtTheImageInsideThePoolBuffer)
{
    const LiveViewCase& c = GetParam();
    Lvim::LvimFile file = Lvim::MakeLvimFile(c.format, 8, 6, 4, c.compressedBytes);
    // Moves the image 24 bytes past the end of the header, so code that assumes the image follows
    // the header directly would return the wrong address. The file size has to be adjusted with
    // it.
    file.imageOffset = Lvim::kLvimHeaderBytes + 24;
    file.fileSize = file.imageOffset + file.imageSize;
    TwoBufferPool pool;
    Vyx::ImageReceivePackage package = pool.Receive(Lvim::EncodeLvim(file));
    std::shared_ptr<const ILiveView> frame = LiveViewEvent(package)->LiveView();

    // The package is still alive here, so its buffer address can be compared with the frame's
    // pointer: the same memory, not a copy.
    EXPECT_EQ(frame->Data().get(), package.buffer.Get() + file.imageOffset);
    EXPECT_EQ(frame->DataSizeBytes(), file.imageSize);
    EXPECT_EQ(frame->Data().get()[1], file.image[1]);
    EXPECT_EQ(frame->Format(), c.expected);
    EXPECT_STREQ(frame->FormatStr(), c.text);
    EXPECT_EQ(frame->IsCompressed(), c.compressed);
    EXPECT_EQ(frame->BufferType(), ImageBufferType::LiveView);
    EXPECT_STREQ(frame->BufferTypeStr(), "LiveView");
    EXPECT_EQ(frame->DestinationWidth(), 8u);
    EXPECT_EQ(frame->DestinationHeight(), 6u);
}

// Names the test instances after the case's first field, which must therefore be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, LiveViewFormatTest, ::testing::ValuesIn(kLiveViewCases),
                         [](const ::testing::TestParamInfo<LiveViewCase>& info) { return info.param.name; });

// A compressed frame may claim more than the file holds; the application is given only what lies
// in the file, so it never reads past the file or the pool buffer.
TEST(LiveViewTest, CompressedImagePastTheFileGivesTheBoundedSize)
{
    struct Case {
        std::uint32_t imageOffset;
        std::uint32_t imageSize;
        std::uint32_t expectedOffset;
        std::uint32_t expectedSize;
    };
    const std::uint32_t end = Lvim::kLvimHeaderBytes + 300;
    // The file ends 300 bytes after the header. Claiming 5000 from the header gives 300. Claiming
    // 300 from header + 100 would end 100 too far and gives 200. An offset of 100000 lies beyond
    // the file, so the pointer is pulled back to its end and the size becomes 0.
    const Case cases[] = {{Lvim::kLvimHeaderBytes, 5000, Lvim::kLvimHeaderBytes, 300},
                          {Lvim::kLvimHeaderBytes + 100, 300, Lvim::kLvimHeaderBytes + 100, 200},
                          {100000, 300, end, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imageOffset);
        Lvim::LvimFile file = Lvim::MakeLvimFile(Lvim::kLvimCompressed, 16, 16, 4, 300);
        file.imageOffset = c.imageOffset;
        file.imageSize = c.imageSize;
        TwoBufferPool pool;
        Vyx::ImageReceivePackage package = pool.Receive(Lvim::EncodeLvim(file));
        // Confirms that the changed header fields did not lengthen the encoded file, since the
        // expected values rest on its real size.
        ASSERT_EQ(package.size, end);
        std::shared_ptr<const ILiveView> frame = LiveViewEvent(package)->LiveView();
        EXPECT_EQ(frame->Data().get(), package.buffer.Get() + c.expectedOffset);
        EXPECT_EQ(frame->DataSizeBytes(), c.expectedSize);
    }
}

TEST(LiveViewTest, ReportsTheContainersGeometryAndQuality)
{
    Lvim::LvimFile file = Lvim::MakeLvimFile(Lvim::kLvimCompressed, 16, 16, 4, 300);
    file.sourceArea[0] = 1920;
    file.sourceArea[1] = 1080;
    // Both crops are stored as x, y, width, height. They get different numbers so that mixing up
    // the two rectangles, or the order within one, is noticed.
    const std::uint32_t sourceCrop[4] = {10, 20, 1280, 720};
    const std::uint32_t requestedCrop[4] = {30, 40, 640, 360};
    std::copy(sourceCrop, sourceCrop + 4, file.sourceCrop);
    std::copy(requestedCrop, requestedCrop + 4, file.requestedCrop);
    file.compressionQuality = 85;
    TwoBufferPool pool;
    std::shared_ptr<const ILiveView> frame = LiveViewEvent(pool.Receive(Lvim::EncodeLvim(file)))->LiveView();
    EXPECT_EQ(frame->CompressionQuality(), 85u);
    const ValueRect source = frame->SourceCrop();
    EXPECT_EQ(std::vector<int>({source.point.x, source.point.y, source.area.width, source.area.height}),
              std::vector<int>({10, 20, 1280, 720}));
    const ValueRect requested = frame->RequestedCrop();
    EXPECT_EQ(std::vector<int>({requested.point.x, requested.point.y, requested.area.width, requested.area.height}),
              std::vector<int>({30, 40, 640, 360}));
    EXPECT_EQ(frame->SourceFullImageSize().width, 1920);
    EXPECT_EQ(frame->SourceFullImageSize().height, 1080);
}

// A container older than 1.4 has no quality field; the bytes where it would lie are image bytes.
TEST(LiveViewTest, OlderContainerHasQualityZero)
{
    for (std::uint8_t minor = 0; minor < 4; ++minor) {
        // Cast to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(minor));
        Lvim::LvimFile file = Lvim::MakeLvimFile(Lvim::kLvimCompressed, 16, 16, minor, 300);
        // A quality is set on purpose: for minor versions 0 to 3 the frame must still report 0.
        file.compressionQuality = 85;
        TwoBufferPool pool;
        std::shared_ptr<const ILiveView> frame = LiveViewEvent(pool.Receive(Lvim::EncodeLvim(file)))->LiveView();
        EXPECT_EQ(frame->CompressionQuality(), 0u);
    }
}

TEST(LiveViewTest, BufferReturnsWhenFrameAndDataPointerAreGone)
{
    TwoBufferPool pool;
    std::shared_ptr<NotificationEvent> event =
        LiveViewEvent(pool.Receive(Lvim::EncodeLvim(Lvim::MakeLvimFile(Lvim::kLvimRgb24, 4, 2, 4))));
    // The frame itself is a temporary, so after event.reset() the data pointer alone keeps the
    // frame's buffer from returning to the pool.
    std::shared_ptr<const unsigned char> data = event->LiveView()->Data();
    event.reset();
    EXPECT_EQ(pool.FreeBuffers(), 1);
    data.reset();
    EXPECT_EQ(pool.FreeBuffers(), 2);
}

// ---- Previews and tiles ----

struct EnumBufferCase {
    std::uint32_t kind;
    std::uint32_t formatCode;
    ImageBufferType type;
    const char* typeText;
    ImageFormat format;
    const char* formatText;
};

TEST(PreviewTileTest, MapsKindAndFormatCode)
{
    // Format code 2 is JPEG and 4 is RGB24; 1 and 3 map to None. Kind and format are mapped
    // independently, so an unknown kind such as 7 or 0 still reports its format.
    const EnumBufferCase cases[] = {
        {1, 2, ImageBufferType::Preview, "Preview", ImageFormat::Jpeg, "JPEG"},
        {1, 4, ImageBufferType::Preview, "Preview", ImageFormat::Rgb24, "RGB24"},
        {2, 2, ImageBufferType::Tile, "Tile", ImageFormat::Jpeg, "JPEG"},
        {1, 3, ImageBufferType::Preview, "Preview", ImageFormat::None, "None"},
        {1, 1, ImageBufferType::Preview, "Preview", ImageFormat::None, "None"},
        {7, 2, ImageBufferType::Unknown, "Unknown", ImageFormat::Jpeg, "JPEG"},
        {0, 2, ImageBufferType::Unknown, "Unknown", ImageFormat::Jpeg, "JPEG"},
    };
    for (const EnumBufferCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << "/" << c.formatCode);
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        PreviewImpl preview(NewImageBuffer(destroyed, c.kind, c.formatCode));
        // The type comes from the kind stored in the result and not from the class, so a
        // PreviewImpl over a result of kind 2 calls itself a Tile.
        EXPECT_EQ(preview.BufferType(), c.type);
        EXPECT_STREQ(preview.BufferTypeStr(), c.typeText);
        EXPECT_EQ(preview.Format(), c.format);
        EXPECT_STREQ(preview.FormatStr(), c.formatText);
    }
}

TEST(PreviewTileTest, TileReadsItsResult)
{
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const ITile> tile =
        NotificationEvent::CreateImageEvent(EventType::CameraTileReady, 2, NewImageBuffer(destroyed, 2, 4))->Tile();
    // The six values differ from each other, so a getter that reads a neighbouring field fails.
    EXPECT_EQ(std::vector<std::uint32_t>({tile->DestinationWidth(), tile->DestinationHeight(), tile->SourceOffsetX(),
                                          tile->SourceOffsetY(), tile->SourceWidth(), tile->SourceHeight()}),
              std::vector<std::uint32_t>({160, 120, 100, 200, 320, 240}));
    EXPECT_FLOAT_EQ(tile->ScaleFactor(), 0.5f);
    EXPECT_EQ(tile->ImageId(), 41u);
    EXPECT_EQ(tile->DataSizeBytes(), 64u);
    EXPECT_EQ(tile->Data().get()[63], 63);
}

// A preview's bytes belong to its result; a pointer from Data shares the preview's ownership, so
// the bytes stay valid after the event and the preview are dropped, and go with the last pointer.
TEST(PreviewTileTest, DataPointerKeepsTheResult)
{
    // The flag is shared between test and result, so it can still be read after the result has
    // been destroyed.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const unsigned char> data;
    {
        std::shared_ptr<NotificationEvent> event =
            NotificationEvent::CreateImageEvent(EventType::CameraPreviewReady, 1, NewImageBuffer(destroyed, 1, 2));
        data = event->Preview()->Data();
    }
    EXPECT_FALSE(*destroyed);
    EXPECT_EQ(data.get()[10], 10);
    data.reset();
    EXPECT_TRUE(*destroyed);
}

TEST(PreviewTileTest, EmptyResultGivesNullData)
{
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    Testing::TrackedImageBuffer* buffer = NewImageBuffer(destroyed, 1, 2);
    // The bytes are cleared before the event is created, because from then on the result belongs
    // to the event.
    buffer->m_data.clear();
    std::shared_ptr<const IPreview> preview =
        NotificationEvent::CreateImageEvent(EventType::CameraPreviewReady, 1, buffer)->Preview();
    // With no bytes the pointer is null and the size 0, so an application should look at the size
    // before it reads.
    EXPECT_EQ(preview->Data().get(), nullptr);
    EXPECT_EQ(preview->DataSizeBytes(), 0u);
}

// ---- The status report ----

struct StatusCase {
    std::uint32_t status;
    std::uint32_t localErrors;
    std::uint32_t errors;
    bool anyErrors;
    const char* text;
};

// Eleven lines for twelve error flags: the lowest flag, 0x001, sets an error but has no line of
// its own.
const char* const kAllLines = "Errors:\nQueue Full\nUnsupported Format\nFatal Error\nUnexpected Status\n"
                              "Invalid ImageId\nIs Busy\nRequest Failed\nInvalid Buffer\nImage Skipped\n"
                              "Buffer Request Timeout\nFile Is Corrupt\n";

// A status counts as flags only if it carries the bits of the high byte 0x67. Bit 0 means success,
// and the twelve bits above it move down by one: 0x67000004 gives 0x002. A status without the high
// byte gives 0x000, yet still counts as an error. Local errors make AnyErrors true as well, but
// show neither in the flags nor as a line, so ImageFileErrors() == 0 alone does not mean success.
const StatusCase kStatusCases[] = {
    {0x67000001, 0, 0x000, false, ""},
    {0x67000005, 0, 0x002, true, "Errors:\nQueue Full\n"},
    {0x67000003, 0, 0x001, true, "Errors:\n"},
    {0x67000001, 8, 0x000, true, "Errors:\n"},
    {0x00001FFE, 0, 0x000, true, "Errors:\n"},   // the flags without their high byte
    {0x66000004, 0, 0x000, true, "Errors:\n"},   // a high byte that lacks one of 0x67's bits
    {0x67001FFF, 0, 0xFFF, true, kAllLines},
    {0x67000002, 0, 0x001, true, "Errors:\n"},
    {0x67000004, 0, 0x002, true, "Errors:\nQueue Full\n"},
    {0x67000008, 0, 0x004, true, "Errors:\nUnsupported Format\n"},
    {0x67000010, 0, 0x008, true, "Errors:\nFatal Error\n"},
    {0x67000020, 0, 0x010, true, "Errors:\nUnexpected Status\n"}, // a CommonError carrying the success id
    {0x67000040, 0, 0x020, true, "Errors:\nInvalid ImageId\n"},
    {0x67000080, 0, 0x040, true, "Errors:\nIs Busy\n"},
    {0x67000100, 0, 0x080, true, "Errors:\nRequest Failed\n"},
    {0x67000200, 0, 0x100, true, "Errors:\nInvalid Buffer\n"},
    {0x67000400, 0, 0x200, true, "Errors:\nImage Skipped\n"},
    {0x67000800, 0, 0x400, true, "Errors:\nBuffer Request Timeout\n"},
    {0x67001000, 0, 0x800, true, "Errors:\nFile Is Corrupt\n"},
    {0x67002000, 0, 0x000, true, "Errors:\n"}, // beyond the twelve flags
};

class StatusReportTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusReportTest, ConvertsTheCamerasStatus)
{
    const StatusCase& c = GetParam();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<const IPreview> preview =
        NotificationEvent::CreateImageEvent(EventType::CameraPreviewReady, 1,
                                            NewImageBuffer(destroyed, 1, 2, c.status, c.localErrors))
            ->Preview();
    EXPECT_EQ(preview->ImageFileErrors(), c.errors);
    EXPECT_EQ(preview->AnyErrors(), c.anyErrors);
    EXPECT_EQ(preview->ErrorsString(), c.text);
    EXPECT_EQ(preview->ImageId(), 41u);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusReportTest, ::testing::ValuesIn(kStatusCases));

TEST(StatusReportTest, NoStatusPart)
{
    ImageFileCommonImpl common(nullptr);
    // Without a result there is no status to convert, so a fixed value stands in: 0x101 is flag
    // 0x001 plus 0x100, the Invalid Buffer flag. The text is a fixed sentence without the
    // "Errors:" heading.
    EXPECT_EQ(common.ImageFileErrors(), 0x101u);
    EXPECT_TRUE(common.AnyErrors());
    EXPECT_EQ(common.ErrorsString(), "Underlying datastruct is nullptr\n");
}

TEST(ExactBitMaskMatchTest, EveryBitOfTheMask)
{
    EXPECT_TRUE(ExactBitMaskMatch(0x67000004, 0x67000006));
    // The first argument is the mask, and its bits must all be set in the second. The two values
    // here share bit 4, so a test for a nonzero AND would wrongly accept them; the bits of 0x67
    // are missing.
    EXPECT_FALSE(ExactBitMaskMatch(0x67000004, 4));
    // An empty mask asks for nothing and so matches any value, zero included.
    EXPECT_TRUE(ExactBitMaskMatch(0, 0));
}

// ---- Texts ----

TEST(ImageTextTest, FormatAndBufferTypeTexts)
{
    // Values outside the enumeration give "Unknown" and not null, which keeps the text printable.
    // For formats, 0 is a named value, "None", and is kept apart from that case.
    const std::pair<std::uint32_t, const char*> formats[] = {{0, "None"}, {1, "JPEG"}, {2, "RGB24"},  {3, "Auto"},
                                                             {4, "YLV"},  {5, "Unknown"}, {0xFFFFFFFF, "Unknown"}};
    for (const auto& format : formats)
        EXPECT_STREQ(FormatStr(static_cast<ImageFormat>(format.first)), format.second) << format.first;
    const std::pair<std::uint32_t, const char*> types[] = {{0, "Unknown"},  {1, "Preview"}, {2, "Tile"},
                                                           {3, "LiveView"}, {4, "YLV"},     {5, "Unknown"}};
    for (const auto& type : types)
        EXPECT_STREQ(BufferTypeText(static_cast<ImageBufferType>(type.first)), type.second) << type.first;
}

TEST(ImageTextTest, PrintedForms)
{
    TwoBufferPool pool;
    std::ostringstream full;
    // The event and image are temporaries, but they live until the end of the full statement, so
    // the object is still there while it is printed.
    full << *FullImageEvent(pool.Receive(1234, "IMG_7.YLV"))->FullImage();
    EXPECT_EQ(full.str(), "Format:    YLV\nSize:      1234 bytes\nType:      YLV\nFilename:  IMG_7.YLV");

    std::ostringstream live;
    live << *LiveViewEvent(pool.Receive(Lvim::EncodeLvim(Lvim::MakeLvimFile(Lvim::kLvimRgb24, 4, 2, 4))))->LiveView();
    // 24 bytes is 4 * 2 pixels of 3 bytes each. The live view form ends with a line break while
    // the full image and preview forms do not, and the comparison covers that too.
    EXPECT_EQ(live.str(), "Format:    RGB24\nSize:      24 bytes\nType:      LiveView\nWidth:  4 pixels\n"
                          "Height: 2 pxiels\n");

    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::ostringstream preview;
    preview << *NotificationEvent::CreateImageEvent(EventType::CameraPreviewReady, 1, NewImageBuffer(destroyed, 1, 2))
                    ->Preview();
    EXPECT_EQ(preview.str(), "Format:    JPEG\nSize:      64 bytes\nType:      Preview\nWidth:  160 pixels\n"
                             "Height: 120 pxiels");

    std::ostringstream tile;
    tile << *NotificationEvent::CreateImageEvent(EventType::CameraTileReady, 1, NewImageBuffer(destroyed, 2, 4))
                 ->Tile();
    // The tile form starts with the same lines as a preview, then adds the source rectangle and
    // scale between two rulers.
    EXPECT_EQ(tile.str(), "---------------- Tile Received -------\n"
                          "Format:    RGB24\nSize:      64 bytes\nType:      Tile\nWidth:  160 pixels\n"
                          "Height: 120 pxiels\n"
                          "GetSrcX:                100\n"
                          "GetSrcY:                200\n"
                          "GetSrcWidth:            320\n"
                          "GetSrcHeight:           240\n"
                          "ScaleFactor:            0.5\n"
                          "--------------------------------------\n");
}

// An implementation of the application's own that answers no text: what follows is still written.
TEST(ImageTextTest, NullTextFailsTheStreamAfterTheRest)
{
    // Implements the public interface directly, with no event or buffer behind it, because the
    // library's own classes do not return a null text.
    struct Silent : IImageBuffer {
        std::shared_ptr<const unsigned char> Data() const override { return nullptr; }
        std::uint32_t DataSizeBytes() const override { return 5; }
        ImageFormat Format() const override { return ImageFormat::None; }
        ImageBufferType BufferType() const override { return ImageBufferType::Unknown; }
        const char* BufferTypeStr() const override { return "Odd"; }
        const char* FormatStr() const override { return nullptr; }
    } silent;
    std::ostringstream text;
    text << silent;
    // Once a stream has failed, further output to it is dropped. The size and type lines can
    // appear only because the failure is set after they are written.
    EXPECT_EQ(text.str(), "Format:    \nSize:      5 bytes\nType:      Odd");
    EXPECT_TRUE(text.fail());
}

} // namespace
