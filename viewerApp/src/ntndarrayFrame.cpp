/*
 * Turns a pvAccess NTNDArray structure into a Frame without copying the samples.
 * frameFromNTNDArray() finds the sample type from the name of the selected union member, and
 * shareSamples() uses it to pick the matching share(), which ties the array's memory to the frame.
 * The dimensions and the ColorMode attribute, read through intAttribute(), then decide the layout,
 * width and height. Everything is gathered in a local Frame that replaces the caller's only at the
 * end, so a refused structure leaves the caller's frame as it was and puts a reason in error.
 */
#include "ntndarrayFrame.h"

#include <cstdint>
#include <vector>

namespace pvd = epics::pvData;

namespace kxview {

namespace {

struct UnionMember {
    const char *name;
    SampleType type;
};

// The type found here selects the element type that share() casts to, so each name must stand
// beside the type its array really has. A union member not listed is refused.
const UnionMember kMembers[] = {
    {"byteValue", SampleType::Int8},     {"ubyteValue", SampleType::UInt8},   {"shortValue", SampleType::Int16},
    {"ushortValue", SampleType::UInt16}, {"intValue", SampleType::Int32},     {"uintValue", SampleType::UInt32},
    {"longValue", SampleType::Int64},    {"ulongValue", SampleType::UInt64},  {"floatValue", SampleType::Float32},
    {"doubleValue", SampleType::Float64},
};

// The array's memory, shared with pvAccess's own reference; its element count.
template <typename T>
bool share(const pvd::PVScalarArray &array, std::shared_ptr<const void> *samples, size_t *count)
{
    // The cast succeeds only for an array of exactly this element type; samples are never
    // converted.
    const auto *typed = dynamic_cast<const pvd::PVValueArray<T> *>(&array);
    if (!typed)
        return false;
    const pvd::shared_vector<const T> view = typed->view();
    *count = view.size();
    // Aliasing: owns what the vector owns, points at its first element.
    *samples = std::shared_ptr<const void>(view.dataPtr(), static_cast<const void *>(view.data()));
    return true;
}

bool shareSamples(const pvd::PVScalarArray &array, SampleType type, std::shared_ptr<const void> *samples,
                  size_t *count)
{
    switch (type) {
    case SampleType::Int8: return share<pvd::int8>(array, samples, count);
    case SampleType::UInt8: return share<pvd::uint8>(array, samples, count);
    case SampleType::Int16: return share<pvd::int16>(array, samples, count);
    case SampleType::UInt16: return share<pvd::uint16>(array, samples, count);
    case SampleType::Int32: return share<pvd::int32>(array, samples, count);
    case SampleType::UInt32: return share<pvd::uint32>(array, samples, count);
    case SampleType::Int64: return share<pvd::int64>(array, samples, count);
    case SampleType::UInt64: return share<pvd::uint64>(array, samples, count);
    case SampleType::Float32: return share<float>(array, samples, count);
    case SampleType::Float64: return share<double>(array, samples, count);
    }
    return false;
}

// An integer attribute's value (its "value" union holds any scalar).
bool intAttribute(const pvd::PVStructure &ntnd, const char *name, long long *value)
{
    // The first attribute with the name decides, and value is written only on success, so callers
    // can set a default beforehand. Empty entries in the list are passed over.
    const auto attributes = ntnd.getSubField<pvd::PVStructureArray>("attribute");
    if (!attributes)
        return false;
    const pvd::PVStructureArray::const_svector list = attributes->view();
    for (const auto &attribute : list) {
        if (!attribute)
            continue;
        const auto attributeName = attribute->getSubField<pvd::PVString>("name");
        if (!attributeName || attributeName->get() != name)
            continue;
        const auto u = attribute->getSubField<pvd::PVUnion>("value");
        const auto scalar = u ? u->get<pvd::PVScalar>() : pvd::PVScalarPtr();
        if (!scalar)
            return false;
        // getAs() throws when the scalar cannot be converted, for example a text that is no
        // number. That counts as having no such attribute.
        try {
            *value = scalar->getAs<pvd::int64>();
        } catch (std::exception &) {
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

bool frameFromNTNDArray(const pvd::PVStructure &ntnd, Frame *frame, std::string *error)
{
    // A missing or empty codec name means plain samples.
    const auto codec = ntnd.getSubField<pvd::PVString>("codec.name");
    if (codec && !codec->get().empty()) {
        *error = "compressed frames (codec \"" + codec->get() + "\") are not shown";
        return false;
    }
    const auto value = ntnd.getSubField<pvd::PVUnion>("value");
    const auto array = value ? value->get<pvd::PVScalarArray>() : pvd::PVScalarArrayPtr();
    if (!array) {
        *error = "the frame has no value array";
        return false;
    }
    // The array came out of value, so value is not null here.
    const std::string member = value->getSelectedFieldName();
    Frame next;
    bool known = false;
    for (const UnionMember &m : kMembers)
        if (member == m.name) {
            next.type = m.type;
            known = true;
        }
    size_t count = 0;
    if (!known || !shareSamples(*array, next.type, &next.samples, &count)) {
        *error = "the frame's value \"" + member + "\" is not a sample array";
        return false;
    }

    // A structure without dimensions leaves sizes empty, which the check of the number of axes
    // below refuses.
    const auto dimension = ntnd.getSubField<pvd::PVStructureArray>("dimension");
    std::vector<long long> sizes;
    if (dimension) {
        for (const auto &d : dimension->view()) {
            const auto size = d ? d->getSubField<pvd::PVInt>("size") : pvd::PVIntPtr();
            if (!size) {
                *error = "a dimension of the frame has no size";
                return false;
            }
            sizes.push_back(size->get());
        }
    }

    // The attribute wins over the layout. Without it, sizes 3, 640, 480 give 2 and 640, 480 give
    // 0. The axes are tried in order, so 3, 3, 480 also gives 2.
    long long colour = -1;
    const bool namedColour = intAttribute(ntnd, "ColorMode", &colour);
    if (!namedColour) {
        // Without the attribute the layout tells: three samples on one axis is colour.
        if (sizes.size() == 3 && sizes[0] == 3)
            colour = 2;
        else if (sizes.size() == 3 && sizes[1] == 3)
            colour = 3;
        else if (sizes.size() == 3 && sizes[2] == 3)
            colour = 4;
        else
            colour = 0;
    }
    // Which entries of sizes hold width and height. For mode 2, sizes 3, 640, 480 with axes 1 and
    // 2 give a frame 640 wide and 480 high.
    int xAxis = 0, yAxis = 1;
    switch (colour) {
    case 0: next.mode = ColourMode::Mono; break;
    case 1: next.mode = ColourMode::Bayer; break;
    case 2: next.mode = ColourMode::RGB1; xAxis = 1; yAxis = 2; break;
    case 3: next.mode = ColourMode::RGB2; xAxis = 0; yAxis = 2; break;
    case 4: next.mode = ColourMode::RGB3; xAxis = 0; yAxis = 1; break;
    default: *error = "colour mode " + std::to_string(colour) + " is not shown"; return false;
    }
    const size_t wanted = next.channels() == 3 ? 3 : 2;
    // A mono frame of one line may come with one dimension.
    if (next.channels() == 1 && sizes.size() == 1)
        sizes.push_back(1);
    if (sizes.size() != wanted) {
        *error = std::string("a ") + colourModeName(next.mode) + " frame needs " + std::to_string(wanted) +
                 " dimensions, it has " + std::to_string(sizes.size());
        return false;
    }
    if (next.channels() == 3) {
        // The three axis numbers add up to 3, so the one left over carries the colour: for RGB2 it
        // is 3 - 0 - 2 = 1. A ColorMode attribute may disagree with the dimensions, hence the
        // check.
        const int colourAxis = 3 - xAxis - yAxis;
        if (sizes[colourAxis] != 3) {
            *error = std::string("an ") + colourModeName(next.mode) + " frame needs 3 colours on axis " +
                     std::to_string(colourAxis) + ", it has " + std::to_string(sizes[colourAxis]);
            return false;
        }
    }
    const long long w = sizes[xAxis], h = sizes[yAxis];
    // -1 marks a side that is negative or above kMaxSide. The message below is then written from w
    // and h, so it shows the sizes that came in and not the mark.
    next.width = w > kMaxSide || w < 0 ? -1 : static_cast<int>(w);
    next.height = h > kMaxSide || h < 0 ? -1 : static_cast<int>(h);
    if (!checkGeometry(next, count, error)) {
        if (next.width < 0 || next.height < 0)
            *error = "a " + std::to_string(w) + " x " + std::to_string(h) + " frame is not shown (sides from 1 to " +
                     std::to_string(kMaxSide) + ")";
        return false;
    }

    long long bayer = 0;
    // Without the attribute the frame keeps its default pattern. The range is checked before the
    // cast, as a cast to an enum accepts other numbers too.
    if (next.mode == ColourMode::Bayer && intAttribute(ntnd, "BayerPattern", &bayer)) {
        if (bayer < 0 || bayer > 3) {
            *error = "Bayer pattern " + std::to_string(bayer) + " is not shown";
            return false;
        }
        next.bayer = static_cast<BayerPattern>(bayer);
    }
    const auto id = ntnd.getSubField<pvd::PVInt>("uniqueId");
    next.uniqueId = id ? id->get() : 0;
    // The structure's time stamp is the IOC's clock when the frame arrived; the
    // data's is the camera's own clock, which need not be this host's.
    const auto seconds = ntnd.getSubField<pvd::PVLong>("timeStamp.secondsPastEpoch");
    const auto nanoseconds = ntnd.getSubField<pvd::PVInt>("timeStamp.nanoseconds");
    // Both parts are needed: 1000 s and 250000000 ns give 1000.25. If either is missing, the time
    // stamp keeps its default.
    if (seconds && nanoseconds)
        next.timeStamp = static_cast<double>(seconds->get()) + nanoseconds->get() * 1e-9;
    *frame = std::move(next);
    return true;
}

} // namespace kxview
