// Frames as the image channel publishes them (NDArrays through the driver's own
// NTNDArray converter) read and drawn by the viewer: every data type and colour
// mode, Bayer in colour, the levels and percentiles, and structures that are
// not frames the viewer can show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <pv/pvData.h>

#include "NDArray.h"
#include "epicsTime.h"
#include "frameRenderer.h"
#include "ntndarrayConverter.h"
#include "ntndarrayFrame.h"

namespace pvd = epics::pvData;
using namespace kxview;

namespace {

// googletest builds a new fixture for each test, so no test sees another's pool or converter.
// Members are destroyed in reverse order, so the converter goes before the pool from which its
// arrays were allocated.
class ViewerFrameTest : public ::testing::Test {
protected:
    // No driver owns this pool, and a memory limit of 0 means unlimited, which the 5120 x 5120
    // frame below relies on.
    NDArrayPool pool{nullptr, 0};
    NTNDArrayConverter converter{"ARV1"};

    // Converts an NDArray of `dims` and `type` whose samples are `values`
    // (as doubles, stored in the type), with a ColorMode attribute if >= 0.
    const pvd::PVStructure &publish(std::vector<size_t> dims, NDDataType_t type, const std::vector<double> &values,
                                    int colourMode = -1, int bayer = -1)
    {
        // With a data size of 0 and no buffer given, the pool works out the size from the
        // dimensions and the type and allocates the memory itself.
        NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), type, 0, nullptr);
        EXPECT_NE(a, nullptr);
        const size_t size = NDDataTypeSize(type);
        // Stops at the end of the shorter of the two, so a test may give fewer values than the
        // frame has samples: {7.0} sets one sample and {} none, and the rest stay as allocated.
        for (size_t i = 0; i < values.size() && (i + 1) * size <= a->dataSize; ++i)
            store(static_cast<unsigned char *>(a->pData) + i * size, type, values[i]);
        a->uniqueId = 42;
        epicsTimeGetCurrent(&a->epicsTS);
        // A negative mode leaves the attribute out altogether, which is not the same input as mode
        // 0: the converter then gets an array that says nothing of its colours.
        if (colourMode >= 0)
            a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colourMode);
        if (bayer >= 0)
            a->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
        std::string error;
        // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(converter.convert(NDArrayRef(a), &error)) << error;
        // A reference to what the converter holds, not a copy. The tests finish reading it before
        // they publish the next frame.
        return converter.value();
    }

    // Converts `v` with a plain cast, so fractions are cut off: 126.5 is stored as 126 in an
    // NDUInt8. The value must lie in the type's range, as casting a double from outside it to an
    // integer is undefined.
    static void store(unsigned char *p, NDDataType_t type, double v)
    {
        // The parameter's type follows from the cast at each call, so sizeof gives just that
        // sample's width. memcpy makes no demand on the alignment of `p`.
        auto put = [p](auto x) { std::memcpy(p, &x, sizeof x); };
        switch (type) {
        case NDInt8: put(static_cast<int8_t>(v)); break;
        case NDUInt8: put(static_cast<uint8_t>(v)); break;
        case NDInt16: put(static_cast<int16_t>(v)); break;
        case NDUInt16: put(static_cast<uint16_t>(v)); break;
        case NDInt32: put(static_cast<int32_t>(v)); break;
        case NDUInt32: put(static_cast<uint32_t>(v)); break;
        case NDInt64: put(static_cast<int64_t>(v)); break;
        case NDUInt64: put(static_cast<uint64_t>(v)); break;
        case NDFloat32: put(static_cast<float>(v)); break;
        case NDFloat64: put(v); break;
        }
    }
};

// Both values must be exactly representable in the sample type, since the test compares them with
// what is read back; hence -0.5 and 0.25 for the 32-bit float.
struct TypeCase {
    NDDataType_t nd;
    SampleType type;
    double low, high; // two sample values of the type, drawn black and white
};

TEST_F(ViewerFrameTest, EveryDataTypeReadsAndDrawsWithItsLevels)
{
    const TypeCase cases[] = {
        {NDInt8, SampleType::Int8, -100, 100},         {NDUInt8, SampleType::UInt8, 3, 250},
        {NDInt16, SampleType::Int16, -30000, 30000},   {NDUInt16, SampleType::UInt16, 100, 4095},
        {NDInt32, SampleType::Int32, -1e9, 1e9},       {NDUInt32, SampleType::UInt32, 0, 4e9},
        {NDInt64, SampleType::Int64, -1e15, 1e15},     {NDUInt64, SampleType::UInt64, 0, 1e18},
        {NDFloat32, SampleType::Float32, -0.5, 0.25},  {NDFloat64, SampleType::Float64, 1e-9, 2e-9},
    };
    for (const TypeCase &c : cases) {
        // Adds the type's name to any failure in this pass of the loop; without it a message would
        // not tell which case failed.
        SCOPED_TRACE(sampleTypeName(c.type));
        // 4 x 2: the low value, then the middle, then the high one.
        const double mid = (c.low + c.high) / 2;
        // Row 0 is low, low, mid, mid and row 1 is mid, mid, high, high. So sample (2, 1), at
        // index 1 * 4 + 2 = 6, is the high value, and pixel (2, 0) is a middle one.
        const std::vector<double> values = {c.low, c.low, mid, mid, mid, mid, c.high, c.high};
        Frame frame;
        std::string error;
        ASSERT_TRUE(frameFromNTNDArray(publish({4, 2}, c.nd, values, 0), &frame, &error)) << error;
        EXPECT_EQ(frame.type, c.type);
        EXPECT_EQ(frame.mode, ColourMode::Mono);
        EXPECT_EQ(frame.width, 4);
        EXPECT_EQ(frame.height, 2);
        EXPECT_EQ(frame.uniqueId, 42);
        EXPECT_GT(frame.timeStamp, 0.0);
        EXPECT_DOUBLE_EQ(frame.sample(2, 1), c.high);

        FrameRenderer renderer;
        renderer.analyse(frame);
        EXPECT_DOUBLE_EQ(renderer.minimum(), c.low);
        EXPECT_DOUBLE_EQ(renderer.maximum(), c.high);
        // Cutting 0 % off either end leaves the full range, so the levels must equal the minimum
        // and maximum.
        const Levels automatic = renderer.percentileLevels(0, 0);
        EXPECT_DOUBLE_EQ(automatic.black, c.low);
        EXPECT_DOUBLE_EQ(automatic.white, c.high);
        QImage image;
        renderer.render(frame, automatic, ColourMap::Grey, false, &image);
        ASSERT_EQ(image.size(), QSize(4, 2));
        EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));
        EXPECT_EQ(image.pixel(3, 1), qRgb(255, 255, 255));
        // The tolerance covers the middle value cut to an integer: for NDUInt8, 126 between 3 and
        // 250 gives (126 - 3) / 247 * 255, about 127.
        EXPECT_NEAR(qRed(image.pixel(2, 0)), 128, 2);
        // Manual levels, inverted map: at or below black is white, at or above white black.
        renderer.render(frame, Levels{mid, c.high}, ColourMap::Inverted, false, &image);
        EXPECT_EQ(image.pixel(0, 0), qRgb(255, 255, 255));
        // This sample is the middle value, stored at or just below the black level `mid`: 126
        // against 126.5 for NDUInt8. It must therefore be drawn as black is, which the inverted
        // map makes white.
        EXPECT_EQ(image.pixel(1, 1), qRgb(255, 255, 255));
        EXPECT_EQ(image.pixel(3, 1), qRgb(0, 0, 0));
    }
}

TEST_F(ViewerFrameTest, PercentilesLeaveTheOutliersOut)
{
    // 1000 samples of a 16-bit ramp 1000..1999 with one hot pixel at 65535.
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back(1000 + i);
    // Replaces the ramp's 1500. Levels taken from the plain maximum would stretch to 65535 and
    // squeeze the ramp into a small part of the greys.
    values[500] = 65535;
    Frame frame;
    std::string error;
    ASSERT_TRUE(frameFromNTNDArray(publish({100, 10}, NDUInt16, values), &frame, &error)) << error;
    FrameRenderer renderer;
    renderer.analyse(frame);
    // 1 % of 1000 samples is 10 at each end. The lowest ten are 1000 to 1009, which puts black
    // near 1010; the highest ten are the hot pixel and 1991 to 1999, which puts white near 1990.
    const Levels levels = renderer.percentileLevels(1, 1);
    EXPECT_NEAR(levels.black, 1010, 2);
    EXPECT_NEAR(levels.white, 1989, 2);
    uint64_t counted = 0;
    for (uint32_t b : renderer.histogram())
        counted += b;
    // A frame this small is counted in full, hot pixel included. The 2048 x 2048 test below
    // expects only a part of the samples.
    EXPECT_EQ(counted, 1000u);
}

TEST_F(ViewerFrameTest, FloatNaNIsBlackAndLeftOutOfTheHistogram)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Frame frame;
    std::string error;
    // The NaN comes first on purpose: every ordered comparison with NaN is false, so a minimum
    // that started from the first sample would never be replaced by 1.0.
    ASSERT_TRUE(frameFromNTNDArray(publish({3, 1}, NDFloat32, {nan, 1.0, 2.0}), &frame, &error)) << error;
    FrameRenderer renderer;
    renderer.analyse(frame);
    EXPECT_EQ(renderer.minimum(), 1.0);
    QImage image;
    renderer.render(frame, renderer.percentileLevels(0, 0), ColourMap::Grey, false, &image);
    EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(2, 0), qRgb(255, 255, 255));
    EXPECT_EQ(describePixel(frame, 1, 0), "1, 0: 1");
    // Column 3 is one past the last of a 3-wide frame, and a position outside the frame has an
    // empty description.
    EXPECT_EQ(describePixel(frame, 3, 0), "");
}

TEST_F(ViewerFrameTest, ColourLayoutsDrawTheirColours)
{
    // A 2 x 1 frame: a red pixel, then a blue one, in each interleave.
    struct Case {
        const char *name;
        std::vector<size_t> dims;
        // The ColorMode attribute's value, or -1 to publish without it; the three-dimensional
        // shape with 3 on its first axis must then be enough to read the frame as RGB1.
        int mode;
        // The same six samples serve each layout. RGB1 reads them as pixels (255, 0, 0) and (0, 0,
        // 255). RGB2 and RGB3 read them as red 255, 0, then green 0, 0, then blue 0, 255, which
        // gives the same two pixels.
        std::vector<double> values;
    } cases[] = {
        {"RGB1", {3, 2, 1}, 2, {255, 0, 0, 0, 0, 255}},
        {"RGB2", {2, 3, 1}, 3, {255, 0, 0, 0, 0, 255}},
        {"RGB3", {2, 1, 3}, 4, {255, 0, 0, 0, 0, 255}},
        {"RGB1 without the attribute", {3, 2, 1}, -1, {255, 0, 0, 0, 0, 255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        std::string error;
        ASSERT_TRUE(frameFromNTNDArray(publish(c.dims, NDUInt8, c.values, c.mode), &frame, &error)) << error;
        EXPECT_EQ(frame.channels(), 3);
        ASSERT_EQ(frame.width, 2);
        ASSERT_EQ(frame.height, 1);
        FrameRenderer renderer;
        renderer.analyse(frame);
        QImage image;
        // Levels of 0 and 255 leave 8-bit samples unchanged, so the drawn colours can be compared
        // with the input. The grey map must not take the colour out of an RGB frame.
        renderer.render(frame, Levels{0, 255}, ColourMap::Grey, true, &image);
        EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
        EXPECT_EQ(image.pixel(1, 0), qRgb(0, 0, 255));
        EXPECT_EQ(describePixel(frame, 1, 0), "1, 0: (0, 0, 255)");
    }
}

TEST_F(ViewerFrameTest, BayerInColourOrAsMono)
{
    // A red scene on each pattern: only the red sites are lit.
    const struct {
        int pattern;
        // Column and row of the red site within the 2 x 2 cell that repeats over the frame.
        int redX, redY;
    } patterns[] = {{NDBayerRGGB, 0, 0}, {NDBayerGBRG, 0, 1}, {NDBayerGRBG, 1, 0}, {NDBayerBGGR, 1, 1}};
    for (const auto &p : patterns) {
        SCOPED_TRACE(p.pattern);
        // 5 x 3: odd sides take the cell before them.
        std::vector<double> values(15, 0.0);
        // For NDBayerGBRG, with red at (0, 1), this lights x = 0, 2 and 4 on row 1 alone.
        for (int y = p.redY; y < 3; y += 2)
            for (int x = p.redX; x < 5; x += 2)
                values[y * 5 + x] = 200;
        Frame frame;
        std::string error;
        ASSERT_TRUE(frameFromNTNDArray(publish({5, 3}, NDUInt8, values, 1, p.pattern), &frame, &error)) << error;
        EXPECT_EQ(frame.mode, ColourMode::Bayer);
        // The viewer's pattern type must keep the same numbers as the driver's NDBayer values, as
        // the attribute carries only the number.
        EXPECT_EQ(static_cast<int>(frame.bayer), p.pattern);
        FrameRenderer renderer;
        renderer.analyse(frame);
        QImage image;
        renderer.render(frame, Levels{0, 200}, ColourMap::Grey, true, &image);
        // Every pixel must be pure red, even where the pattern breaks off: with red in the odd
        // columns, the red site belonging to column 4 would lie at x = 5, outside the frame.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(image.pixel(x, y), qRgb(255, 0, 0)) << x << "," << y;
        renderer.render(frame, Levels{0, 200}, ColourMap::Grey, false, &image);
        EXPECT_EQ(image.pixel(p.redX, p.redY), qRgb(255, 255, 255));
        // 1 - redX is the other column of the same cell, a green site, which is unlit. Without
        // demosaicing each site is drawn from its own sample.
        EXPECT_EQ(image.pixel(1 - p.redX, p.redY), qRgb(0, 0, 0));
    }
}

TEST_F(ViewerFrameTest, ViewPicturesShowThePixelsUnderTheirCentres)
{
    // 37 x 23 frames of distinct samples; each view's picture against the whole
    // frame drawn, pixel by pixel: the frame pixel under each picture pixel's
    // centre, or the background beyond the frame.
    const int w = 37, h = 23;
    // The factors 97 and 53 are odd and so share no divisor with 4096. The 851 and 2553 samples
    // are therefore all different, and a pixel fetched from the wrong place has a different
    // sample.
    std::vector<double> mono(w * h), rgb(3 * w * h);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = (i * 97) % 4096;
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = (i * 53) % 4096;
    const struct {
        const char *name;
        std::vector<size_t> dims;
        const std::vector<double> &values;
        int mode, bayer;
        bool demosaic;
    } frames[] = {
        {"mono", {w, h}, mono, -1, -1, false},
        {"Bayer in colour", {w, h}, mono, 1, NDBayerGRBG, true},
        {"RGB1", {3, w, h}, rgb, 2, -1, false},
        {"RGB3", {w, h, 3}, rgb, 4, -1, false},
    };
    // `origin` is where the frame's top left corner falls in the picture, and `zoom` is the number
    // of picture pixels per frame pixel.
    const struct {
        const char *name;
        QSize size;
        QPointF origin;
        double zoom;
    } views[] = {
        {"reduced, in the middle", {30, 20}, {3.25, 2.5}, 0.61},
        {"magnified, panned past the top left", {50, 40}, {-20.5, -7}, 3.5},
        {"one to one, past the bottom right", {40, 30}, {10, 12}, 1.0},
        {"far reduced", {9, 9}, {0, 0}, 0.2},
    };
    const QRgb background = qRgb(48, 48, 48);
    for (const auto &f : frames) {
        SCOPED_TRACE(f.name);
        Frame frame;
        std::string error;
        ASSERT_TRUE(frameFromNTNDArray(publish(f.dims, NDUInt16, f.values, f.mode, f.bayer), &frame, &error)) << error;
        FrameRenderer renderer;
        renderer.analyse(frame);
        // The whole picture and the views must share one set of levels, or equal samples would get
        // different colours.
        const Levels levels = renderer.percentileLevels(0.5, 0.5);
        QImage whole, view;
        renderer.render(frame, levels, ColourMap::Jet, f.demosaic, &whole);
        for (const auto &v : views) {
            SCOPED_TRACE(v.name);
            renderer.renderView(frame, levels, ColourMap::Jet, f.demosaic, v.size, v.origin, v.zoom, background, &view);
            ASSERT_EQ(view.size(), v.size);
            int inside = 0;
            for (int oy = 0; oy < v.size.height(); ++oy)
                for (int ox = 0; ox < v.size.width(); ++ox) {
                    // Floor, not just the cast, which rounds towards zero: with origin 10 and zoom
                    // 1, picture column 9 gives -0.5, which is column -1 and background, where the
                    // cast alone would give column 0.
                    const int x = static_cast<int>(std::floor((ox + 0.5 - v.origin.x()) / v.zoom));
                    const int y = static_cast<int>(std::floor((oy + 0.5 - v.origin.y()) / v.zoom));
                    const bool in = x >= 0 && y >= 0 && x < w && y < h;
                    inside += in;
                    ASSERT_EQ(view.pixel(ox, oy), in ? whole.pixel(x, y) : background) << ox << "," << oy;
                }
            // Guards against a view that misses the frame: it would be all background, and the
            // comparison above would pass without testing a frame pixel.
            EXPECT_GT(inside, 0);
        }
    }
}

TEST_F(ViewerFrameTest, PercentilesOfAFrameCountedOnEveryKthLine)
{
    // 2048 x 2048 Mono16, the camera's frames: a ramp over x and y from 0 to
    // 4094. Black and white sit at the whole frame's percentiles within a
    // count or two.
    const size_t side = 2048;
    std::vector<double> values(side * side);
    for (size_t y = 0; y < side; ++y)
        for (size_t x = 0; x < side; ++x)
            values[y * side + x] = x + y;
    Frame frame;
    std::string error;
    ASSERT_TRUE(frameFromNTNDArray(publish({side, side}, NDUInt16, values), &frame, &error)) << error;
    FrameRenderer renderer;
    renderer.analyse(frame);
    // x + y below v for v (v + 1) / 2 of the samples: 1 % at v = 289.
    const Levels levels = renderer.percentileLevels(1, 1);
    EXPECT_NEAR(levels.black, 289, 2);
    // The ramp is symmetric, x + y being as frequent as 4094 - (x + y), so white lies as far below
    // the top as black lies above 0.
    EXPECT_NEAR(levels.white, 4094 - 289, 2);
    uint64_t counted = 0;
    for (uint32_t b : renderer.histogram())
        counted += b;
    // Only a quarter of the samples is counted, as many as 512 of the 2048 lines hold. A change to
    // how the renderer thins out large frames changes this number.
    EXPECT_EQ(counted, side * side / 4);
}

TEST_F(ViewerFrameTest, LargestFramesOfTheDriver)
{
    const size_t side = 5120;
    Frame frame;
    std::string error;
    // Only the first sample is given a value, so the test can check that a frame of this size is
    // read and drawn, and the picture's size, but not its colours.
    ASSERT_TRUE(frameFromNTNDArray(publish({side, side}, NDUInt16, {7.0}, 0), &frame, &error)) << error;
    FrameRenderer renderer;
    renderer.analyse(frame);
    QImage image;
    renderer.render(frame, renderer.percentileLevels(0.5, 0.5), ColourMap::Viridis, true, &image);
    EXPECT_EQ(image.size(), QSize(5120, 5120));
}

TEST_F(ViewerFrameTest, StructuresThatAreNotShownSayWhy)
{
    struct Case {
        const char *name;
        // Spoils one thing in a good 4 x 2 frame, so that the refusal can be put down to that
        // change.
        std::function<void(pvd::PVStructure &)> edit;
        const char *reason;
    } cases[] = {
        {"compressed", [](pvd::PVStructure &s) { s.getSubFieldT<pvd::PVString>("codec.name")->put("lz4"); },
         "compressed frames (codec \"lz4\")"},
        {"fewer samples than the geometry",
         [](pvd::PVStructure &s) {
             // Puts an empty array of the same element type in the union: the dimensions still ask
             // for 4 * 2 = 8 samples.
             s.getSubFieldT<pvd::PVUnion>("value")->set("ubyteValue", pvd::getPVDataCreate()->createPVScalarArray<pvd::PVUByteArray>());
         },
         "needs 8 samples, 0 came"},
        {"no value", [](pvd::PVStructure &s) { s.getSubFieldT<pvd::PVUnion>("value")->select(pvd::PVUnion::UNDEFINED_INDEX); },
         "no value array"},
        {"a side of 0",
         [](pvd::PVStructure &s) {
             s.getSubFieldT<pvd::PVStructureArray>("dimension")->view()[0]->getSubFieldT<pvd::PVInt>("size")->put(0);
         },
         "a 0 x 2 frame is not shown"},
        {"a side beyond the largest",
         [](pvd::PVStructure &s) {
             // 1 << 30 is 1073741824, which still fits the 32-bit signed size field, so the reader
             // gets it as a large positive side and not a negative one.
             s.getSubFieldT<pvd::PVStructureArray>("dimension")->view()[0]->getSubFieldT<pvd::PVInt>("size")->put(1 << 30);
         },
         "a 1073741824 x 2 frame is not shown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pvd::PVStructure &published = publish({4, 2}, NDUInt8, {1, 2, 3, 4, 5, 6, 7, 8}, 0);
        // publish() returns a const structure, so the edit needs another one. It is built from the
        // same introspection data, which copyUnchecked requires because it does not check that the
        // two match.
        pvd::PVStructurePtr copy = pvd::getPVDataCreate()->createPVStructure(published.getStructure());
        copy->copyUnchecked(published);
        c.edit(*copy);
        Frame frame;
        std::string error;
        EXPECT_FALSE(frameFromNTNDArray(*copy, &frame, &error));
        // Looks for the reason anywhere in the message, while the checks after the loop compare
        // the whole text.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(frame.valid());
    }
    // Colour modes the viewer does not know, and colour frames without three colours.
    Frame frame;
    // Shared by the three calls below, so each refusal must replace the text that the one before
    // it left.
    std::string error;
    EXPECT_FALSE(frameFromNTNDArray(publish({4, 2}, NDUInt8, {}, 7), &frame, &error));
    EXPECT_EQ(error, "colour mode 7 is not shown");
    // Mode 2 is RGB1, whose colours lie on the first axis; here that axis has 4 entries. The
    // samples are left unset because the shape alone must lead to the refusal.
    EXPECT_FALSE(frameFromNTNDArray(publish({4, 2, 2}, NDUInt8, {}, 2), &frame, &error));
    EXPECT_EQ(error, "an RGB1 frame needs 3 colours on axis 0, it has 4");
    EXPECT_FALSE(frameFromNTNDArray(publish({4, 2}, NDUInt8, {}, 2), &frame, &error));
    EXPECT_EQ(error, "a RGB1 frame needs 3 dimensions, it has 2");
}

} // namespace
