// Feature record, registry, write path and read path over the camera model,
// on a plain port driver.
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "GenICamTestCamera.h"

using namespace gctest;

namespace {

// Every trace mask the tests look at. reset() attaches each new port with all of them, and tests
// that check which mask a message uses narrow the port with asynSetTraceMask afterwards. A message
// printed under a mask outside this set would not be captured.
const int kAllMasks = ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER | ASYN_TRACE_FLOW | ASYN_TRACE_WARNING;

// The typed write and read of a feature, for values held in the plain types of
// the parameters; an output is left untouched when the feature gave nothing.
GCValue valueOf(std::nullptr_t) { return GCValue(); }
// The explicit epicsInt64 makes the variant hold its integer alternative, the one the integer
// take() overloads look up. A plain int has no take() lookup of its own.
GCValue valueOf(const int *v) { return epicsInt64(*v); }
GCValue valueOf(const epicsInt64 *v) { return *v; }
GCValue valueOf(const double *v) { return *v; }
// Builds a std::string so that the variant holds the text alternative and not a pointer. The
// literal nullptr never gets here: it matches the nullptr_t overload exactly and yields a GCValue
// without a value.
GCValue valueOf(const char *v) { return std::string(v); }
void take(const GCValue &, std::nullptr_t) {}
// get_if gives null when the variant holds another alternative, so a number of the wrong kind or
// an empty result leaves *out alone. Tests preset the output to something like -1 or -99 and take
// an unchanged preset as proof that nothing was handed back.
void take(const GCValue &v, int *out)
{
    if (const epicsInt64 *i = std::get_if<epicsInt64>(&v))
        *out = static_cast<int>(*i);
}
void take(const GCValue &v, epicsInt64 *out)
{
    if (const epicsInt64 *i = std::get_if<epicsInt64>(&v))
        *out = *i;
}
// Accepts the double alternative and nothing else. An integer result is not converted here, so a
// feature that returned the wrong kind shows up as an unchanged preset instead of a plausible
// number.
void take(const GCValue &v, double *out)
{
    if (const double *d = std::get_if<double>(&v))
        *out = *d;
}
void take(const GCValue &v, std::string *out)
{
    if (const std::string *t = std::get_if<std::string>(&v))
        *out = *t;
}
// Value and readback are deduced separately, so either can be nullptr by itself: a null value asks
// write() to use the stored parameter, a null readback discards the result in take(). write() is
// always given a real output here, so the case of a null output pointer has to be tested by
// calling write() directly, as ValuesOfAnotherKind does.
template <typename V, typename R>
int writeAs(GenICamFeature &f, V value, R readback, bool setParam)
{
    GCValue out;
    const int result = f.write(valueOf(value), &out, setParam);
    take(out, readback);
    return result;
}
// The read counterpart of writeAs. read() always gets a real output here; tests that want the null
// output call f.read(nullptr, ...) themselves.
template <typename R>
int readAs(GenICamFeature &f, R value, bool setParam)
{
    GCValue out;
    const int result = f.read(&out, setParam);
    take(out, value);
    return result;
}

// Holds one port, one feature set and the features made over them, with a fake camera beneath. The
// usual course of a test is to fill camera nodes, create features with make() or bind(), drive
// them with writeAs() or readAs(), then compare the camera's call log, the stored parameter and
// the captured trace.
class FeatureTest : public ::testing::Test {
protected:
    // Goes through reset() so that the first table row runs on the same kind of state as the rows
    // after a later reset().
    FeatureTest() { reset(); }

    // A fresh port and set, for table rows that reuse parameter names.
    void reset()
    {
        // Tears down from user to used: features were built with a pointer to the set and may
        // carry imageMode, imageMode was built over the set, and the set over the port. Another
        // order would leave pointers to destroyed objects for a while. References returned by
        // make() or bind() dangle from here on. The camera is not touched, so tests that need an
        // empty one clear camera.nodes themselves.
        features.clear();
        imageMode.reset();
        set.reset();
        port.reset();
        // asyn registers ports by name, so each rebuild needs a name of its own. Tests must read
        // portName again after reset() and not keep a copy.
        portName = uniquePortName("FEAT");
        // The same masks serve as interface and interrupt masks. The enum bit has to be in both
        // for the clients of the enumeration tests to connect and to receive changed choices as
        // callbacks.
        const int masks =
            asynInt32Mask | asynInt64Mask | asynFloat64Mask | asynOctetMask | asynEnumMask;
        port = std::make_unique<asynPortDriver>(portName.c_str(), 1, masks, masks, 0, 1, 0, 0);
        set = std::make_unique<GenICamFeatureSet>(port.get(), port->pasynUserSelf);
        imageMode = std::make_unique<GCImageModeConversion>(*set);
        // Comes last because the trace settings belong to the port just created. It also means
        // that a mask narrowed by a table row does not carry over to the next row after reset().
        trace.attach(portName, kAllMasks);
    }

    // The image mode and the period get the conversions the driver attaches.
    FakeFeature &make(const std::string &asynName, asynParamType asynType, const std::string &node,
                      GCFeatureType_t type)
    {
        // The index -1 asks the constructor to create the parameter, so using one name twice on
        // the same port throws. Table rows therefore either number their names or call reset().
        // Holding the features by unique_ptr keeps returned references valid while the vector
        // grows.
        features.push_back(
            std::make_unique<FakeFeature>(camera, set.get(), asynName, asynType, -1, node, type));
        // The conversion is attached by parameter name alone, whatever the node. An ACQ_PERIOD
        // feature on ExposureTime therefore also carries the period conversion, and
        // FloatWriteConvertsUnitsAndClamps checks that it is still scaled as an exposure time.
        if (asynName == "IMAGE_MODE")
            features.back()->setConversion(imageMode.get());
        else if (asynName == "ACQ_PERIOD")
            features.back()->setConversion(&period);
        return *features.back();
    }
    // Adds the feature to the set under its node name. A feature from make() alone works when
    // called directly, but name lookup, readAll() and the set's report do not reach it.
    FakeFeature &bind(const std::string &asynName, asynParamType asynType, const std::string &node,
                      GCFeatureType_t type)
    {
        FakeFeature &f = make(asynName, asynType, node, type);
        set->insert(&f, node);
        return f;
    }
    // The parameter's stored value as text, in its own type.
    std::string stored(GenICamFeature &f)
    {
        // The getter is chosen by the feature's parameter type, and any status other than success
        // is shown as "undefined". Tests use that word to prove that a parameter was never given a
        // value, which a 0 could not show.
        const int i = f.getAsynIndex();
        char buf[64];
        switch (f.getAsynType()) {
        case asynParamInt32: {
            int v;
            if (port->getIntegerParam(i, &v))
                return "undefined";
            return std::to_string(v);
        }
        case asynParamInt64: {
            epicsInt64 v;
            if (port->getInteger64Param(i, &v))
                return "undefined";
            return std::to_string(v);
        }
        case asynParamFloat64: {
            double v;
            if (port->getDoubleParam(i, &v))
                return "undefined";
            // %g keeps six significant digits, so expected strings must be written in that form:
            // 0.00001 reads "1e-05" and 0.005 reads "0.005". Where more precision matters a test
            // reads the double from the port.
            snprintf(buf, sizeof buf, "%g", v);
            return buf;
        }
        default: {
            std::string v;
            if (port->getStringParam(i, v))
                return "undefined";
            return v;
        }
        }
    }

    // Members are destroyed in reverse order of declaration, which gives the same sequence as
    // reset(): features, conversions, set, port, then the camera and the trace. Moving a member
    // changes that sequence, so keep whatever is pointed to above whatever points to it.
    TraceCapture trace;
    std::string portName;
    FakeCamera camera;
    std::unique_ptr<asynPortDriver> port;
    std::unique_ptr<GenICamFeatureSet> set;
    std::unique_ptr<GCImageModeConversion> imageMode; // over set
    // Constructed without the set, so one object serves the features of successive ports and
    // reset() leaves it alone.
    GCPeriodConversion period;
    std::vector<std::unique_ptr<FakeFeature>> features;
};

// ---------------------------------------------------------------------------
// Typed parameter access

struct ParamCase {
    const char *name;
    asynParamType type;
    std::function<void(asynPortDriver &, int)> seed; // gives the parameter its value
    std::function<std::string(GenICamFeature &)> op; // "status value"
    // Status and value joined by a blank, as get() builds it. In "3 99" the 3 is asynError and the
    // 99 is the sentinel, so a single string shows both the refusal and the untouched output.
    std::string expected;
};

std::string text(epicsInt64 v) { return std::to_string(v); }
// Needed besides the epicsInt64 and double overloads: without it a call with an int would be
// ambiguous, as both conversions rank the same.
std::string text(int v) { return std::to_string(v); }
std::string text(const std::string &v) { return v; }
// 17 significant digits print large whole doubles in full. 4294967301 stays "4294967301", where
// the %g used by stored() would give "4.29497e+09".
std::string text(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Builds the op of a ParamCase. T selects the getParam overload and has to be written out, since
// get(99) would deduce int. The sentinel is what the output holds beforehand; it appears in the
// result when getParam leaves its argument alone.
template <typename T>
std::function<std::string(GenICamFeature &)> get(T sentinel)
{
    return [sentinel](GenICamFeature &f) {
        T v = sentinel;
        int status = f.getParam(v);
        return std::to_string(status) + " " + text(v);
    };
}

// Seeds a parameter through the port, then reads it through the feature in another type. The
// conversion depends on the parameter type and the requested type; the node name and feature type
// are the same in each row and have no part in the expected results.
TEST_F(FeatureTest, GetParamConvertsPerParameterType)
{
    // 2^32 + 5, or 4294967301. Its low 32 bits are 5, so a narrowing read gives a small, easily
    // recognised number, while a 64-bit or double read must give the whole value.
    const epicsInt64 big = 0x100000005LL;
    // The inner lambda copies v because it runs later, when the outer call and its argument are
    // gone. The text variant further down copies just the pointer, which holds because the rows
    // pass string literals.
    auto i32 = [](int v) { return [v](asynPortDriver &p, int i) { p.setIntegerParam(i, v); }; };
    auto i64 = [](epicsInt64 v) {
        return [v](asynPortDriver &p, int i) { p.setInteger64Param(i, v); };
    };
    auto f64 = [](double v) { return [v](asynPortDriver &p, int i) { p.setDoubleParam(i, v); }; };
    auto str = [](const char *v) {
        return [v](asynPortDriver &p, int i) { p.setStringParam(i, v); };
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Converting an out-of-range double to an integer is undefined behaviour in C++, so the
    // saturating and NaN rows pin down results that a bare cast would not guarantee: 1e30 gives
    // the largest value, -1e30 the smallest and NaN gives 0. The two undefined rows seed nothing
    // and expect asyn's own asynParamUndefined status to come through unchanged.
    const ParamCase cases[] = {
        {"int32 -> int64, widened", asynParamInt32, i32(-7), get<epicsInt64>(99), "0 -7"},
        {"int32 -> int", asynParamInt32, i32(-7), get<int>(99), "0 -7"},
        {"int32 -> double", asynParamInt32, i32(-7), get<double>(99), "0 -7"},
        {"int64 -> int64", asynParamInt64, i64(big), get<epicsInt64>(99), "0 4294967301"},
        {"int64 -> int, low 32 bits", asynParamInt64, i64(big), get<int>(99), "0 5"},
        {"int64 -> int, low 32 bits of -1", asynParamInt64, i64(-1), get<int>(99), "0 -1"},
        {"int64 -> double", asynParamInt64, i64(big), get<double>(99), "0 4294967301"},
        {"float -> int64 truncates", asynParamFloat64, f64(2.9), get<epicsInt64>(99), "0 2"},
        {"float -> int64 truncates toward zero", asynParamFloat64, f64(-2.9),
         get<epicsInt64>(99), "0 -2"},
        {"float -> int truncates", asynParamFloat64, f64(-2.9), get<int>(99), "0 -2"},
        {"float -> int saturates high", asynParamFloat64, f64(1e30), get<int>(99),
         "0 " + std::to_string(INT_MAX)},
        {"float -> int saturates low", asynParamFloat64, f64(-1e30), get<int>(99),
         "0 " + std::to_string(INT_MIN)},
        {"float -> int64 saturates", asynParamFloat64, f64(1e30), get<epicsInt64>(99),
         "0 " + std::to_string(LLONG_MAX)},
        {"float -> int64 saturates at -inf", asynParamFloat64,
         f64(-std::numeric_limits<double>::infinity()), get<epicsInt64>(99),
         "0 " + std::to_string(LLONG_MIN)},
        {"float NaN -> int is 0", asynParamFloat64, f64(nan), get<int>(99), "0 0"},
        {"float -> double", asynParamFloat64, f64(2.5), get<double>(99), "0 2.5"},
        {"octet -> int64 refused, untouched", asynParamOctet, str("x"), get<epicsInt64>(99),
         "3 99"},
        {"octet -> int refused, untouched", asynParamOctet, str("x"), get<int>(99), "3 99"},
        {"octet -> double refused, untouched", asynParamOctet, str("x"), get<double>(99), "3 99"},
        {"octet -> string", asynParamOctet, str("abc"), get<std::string>("-"), "0 abc"},
        {"undefined int32 leaves output", asynParamInt32, [](asynPortDriver &, int) {},
         get<int>(99), std::to_string(asynParamUndefined) + " 99"},
        {"undefined float leaves output", asynParamFloat64, [](asynPortDriver &, int) {},
         get<epicsInt64>(99), std::to_string(asynParamUndefined) + " 99"},
    };
    // The counter gives each row its own parameter, P0, P1 and so on, so the rows can share one
    // port without reset().
    int n = 0;
    for (const ParamCase &c : cases) {
        FakeFeature &f = make("P" + std::to_string(n++), c.type, "Node", GCFeatureTypeInteger);
        c.seed(*port, f.getAsynIndex());
        EXPECT_EQ(c.op(f), c.expected) << c.name;
    }
}

// The opposite direction: the feature sets the parameter from a value of some type, and both the
// returned status and the stored text are checked. A refused set must leave the parameter
// "undefined", which is why the refusing rows start from a fresh parameter.
TEST_F(FeatureTest, SetParamConvertsPerParameterType)
{
    struct SetCase {
        const char *name;
        asynParamType type;
        std::function<int(GenICamFeature &)> op;
        int status;
        std::string stored;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The sign rows matter as much as the range rows: epicsInt32(-3) stored in a 64-bit parameter
    // must read "-3", not 4294967293. A bool takes the integer setter without conversion, so on a
    // float parameter it returns asynParamWrongType, although an epicsInt32 is converted for the
    // same parameter type.
    const SetCase cases[] = {
        {"int64 -> int32, low 32 bits", asynParamInt32,
         [](GenICamFeature &f) { return f.setParam(epicsInt64(0x100000005LL)); }, 0, "5"},
        {"int64 -> int64", asynParamInt64,
         [](GenICamFeature &f) { return f.setParam(epicsInt64(0x100000005LL)); }, 0, "4294967301"},
        {"int64 -> float", asynParamFloat64,
         [](GenICamFeature &f) { return f.setParam(epicsInt64(-3)); }, 0, "-3"},
        {"int32 -> int32", asynParamInt32,
         [](GenICamFeature &f) { return f.setParam(epicsInt32(-3)); }, 0, "-3"},
        {"int32 -> int64, sign extended", asynParamInt64,
         [](GenICamFeature &f) { return f.setParam(epicsInt32(-3)); }, 0, "-3"},
        {"int32 -> float", asynParamFloat64,
         [](GenICamFeature &f) { return f.setParam(epicsInt32(7)); }, 0, "7"},
        {"double 2.9 -> int32", asynParamInt32, [](GenICamFeature &f) { return f.setParam(2.9); },
         0, "2"},
        {"double -2.9 -> int32", asynParamInt32,
         [](GenICamFeature &f) { return f.setParam(-2.9); }, 0, "-2"},
        {"double -> int64 truncates", asynParamInt64,
         [](GenICamFeature &f) { return f.setParam(-2.9); }, 0, "-2"},
        {"double 1e30 -> int32 saturates", asynParamInt32,
         [](GenICamFeature &f) { return f.setParam(1e30); }, 0, std::to_string(INT_MAX)},
        {"double -1e30 -> int64 saturates", asynParamInt64,
         [](GenICamFeature &f) { return f.setParam(-1e30); }, 0, std::to_string(LLONG_MIN)},
        {"double NaN -> int32 is 0", asynParamInt32,
         [nan](GenICamFeature &f) { return f.setParam(nan); }, 0, "0"},
        {"double -> float", asynParamFloat64, [](GenICamFeature &f) { return f.setParam(0.25); },
         0, "0.25"},
        {"string -> octet", asynParamOctet,
         [](GenICamFeature &f) { return f.setParam(std::string("abc")); }, 0, "abc"},
        {"bool -> int32", asynParamInt32, [](GenICamFeature &f) { return f.setParam(true); }, 0,
         "1"},
        {"bool on a float goes through the integer setter", asynParamFloat64,
         [](GenICamFeature &f) { return f.setParam(true); }, asynParamWrongType, "undefined"},
        {"int64 on octet refused", asynParamOctet,
         [](GenICamFeature &f) { return f.setParam(epicsInt64(1)); }, asynError, "undefined"},
        {"int32 on octet refused", asynParamOctet,
         [](GenICamFeature &f) { return f.setParam(epicsInt32(1)); }, asynError, "undefined"},
        {"double on octet refused", asynParamOctet,
         [](GenICamFeature &f) { return f.setParam(1.0); }, asynError, "undefined"},
    };
    int n = 0;
    for (const SetCase &c : cases) {
        FakeFeature &f = make("S" + std::to_string(n++), c.type, "Node", GCFeatureTypeInteger);
        EXPECT_EQ(c.op(f), c.status) << c.name;
        // Also compared for rows with an error status, so a set that reported failure but still
        // changed the parameter would be noticed.
        EXPECT_EQ(stored(f), c.stored) << c.name;
    }
}

TEST_F(FeatureTest, ConstructorCreatesParameterOnlyForIndexMinusOne)
{
    // Counts are compared relative to this one, so the test does not depend on how many parameters
    // the port has to begin with.
    const int before = port->getNumParams();
    FakeFeature &created = make("NEW_PARAM", asynParamInt32, "Width", GCFeatureTypeInteger);
    EXPECT_EQ(port->getNumParams(), before + 1);
    int index = -1;
    EXPECT_EQ(port->findParam("NEW_PARAM", &index), asynSuccess);
    EXPECT_EQ(created.getAsynIndex(), index);

    // An existing index is taken as it is, even under another name.
    FakeFeature existing(camera, set.get(), "OTHER_NAME", asynParamInt32, index, "Height",
                         GCFeatureTypeInteger);
    // The count is unchanged, which shows that the unfamiliar name OTHER_NAME was not used to
    // create a parameter. The feature merely keeps it as its own name, while index still belongs
    // to NEW_PARAM.
    EXPECT_EQ(port->getNumParams(), before + 1);
    EXPECT_EQ(existing.getAsynIndex(), index);
    EXPECT_EQ(existing.getAsynName(), "OTHER_NAME");
    EXPECT_EQ(existing.getFeatureName(), "Height");
}

TEST_F(FeatureTest, ConstructorFailureReportsAndThrows)
{
    // Occupies the name so that the second creation with index -1 fails. The trace is then
    // emptied, so the message found later can only come from the failing constructor.
    make("TAKEN", asynParamInt32, "Width", GCFeatureTypeInteger);
    trace.take();
    try {
        FakeFeature dup(camera, set.get(), "TAKEN", asynParamInt32, -1, "Width", GCFeatureTypeInteger);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        // The exception carries just the parameter name; the explanation goes to the trace. A
        // caller that catches it has to look there for the reason.
        EXPECT_STREQ(e.what(), "TAKEN");
    }
    EXPECT_NE(trace.take().find("Param[TAKEN] GenICamFeature: [param=TAKEN] failed to create param\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// The set

TEST_F(FeatureTest, SetLookupsAndReadOrders)
{
    for (const char *node : {"A", "B", "C", "D"})
        camera.integer(node, 1);
    // Created (and so indexed) in the order first, second, third, fourth.
    FakeFeature &first = make("FIRST", asynParamInt64, "A", GCFeatureTypeInteger);
    // Creation order fixes the parameter indexes, while the set is filled in the opposite order.
    // That separates results that depend on the index from results that depend on insertion.
    FakeFeature &second = make("SECOND", asynParamInt64, "B", GCFeatureTypeInteger);
    FakeFeature &third = make("THIRD", asynParamInt64, "C", GCFeatureTypeInteger);
    // Shares the parameter index of first but reads another node. Since first is inserted before
    // it, getByIndex() keeps returning first, and this feature can be found by name alone.
    FakeFeature sameIndex(camera, set.get(), "FIRST", asynParamInt64, first.getAsynIndex(), "D",
                          GCFeatureTypeInteger);
    // Inserted out of index order, two under one name, one without a name.
    set->insert(&third, "");
    set->insert(&second, "Shared");
    set->insert(&first, "Shared");
    set->insert(&sameIndex, "Other");

    // Two features carry this name and the one inserted first wins, although first has the lower
    // index. The latter stays reachable by index. Matching is case sensitive, and an empty name
    // finds nothing even though third was inserted with one.
    EXPECT_EQ(set->getByName("Shared"), &second);
    EXPECT_EQ(set->getByName("shared"), nullptr);
    EXPECT_EQ(set->getByName(""), nullptr);
    EXPECT_EQ(set->getByName("Missing"), nullptr);
    EXPECT_EQ(set->getByName("Other"), &sameIndex);
    EXPECT_EQ(set->getByIndex(first.getAsynIndex()), &first);
    EXPECT_EQ(set->getByIndex(third.getAsynIndex()), &third);
    EXPECT_EQ(set->getByIndex(9999), nullptr);

    camera.calls.clear();
    // readAll() goes by index: A, B and C are read once each in ascending order despite being
    // inserted as C, B, A. D is left out because its index is already held by first, and the
    // nameless third is included.
    EXPECT_EQ(set->readAll(), 0);
    EXPECT_EQ(camera.callsMatching("A.readInteger").size(), 1u);
    EXPECT_EQ(camera.callsMatching("D.").size(), 0u) << "reachable by name only";
    std::vector<std::string> reads;
    for (const std::string &c : camera.calls)
        if (c.find(".readInteger") != std::string::npos)
            reads.push_back(c);
    EXPECT_EQ(reads, (std::vector<std::string>{"A.readInteger", "B.readInteger", "C.readInteger"}))
        << "ascending index";
    EXPECT_EQ(stored(third), "1");

    camera.calls.clear();
    EXPECT_EQ(set->readFeatures({}), 0);
    EXPECT_TRUE(camera.calls.empty());
    // Unknown names are skipped and do not count as failures, so the result stays 0. A caller
    // cannot learn from the result that a name was misspelt.
    EXPECT_EQ(set->readFeatures({"Missing", "Nope"}), 0);
    EXPECT_TRUE(camera.calls.empty());
    EXPECT_EQ(set->readFeatures({"Other", "Shared"}), 0);
    reads.clear();
    for (const std::string &c : camera.calls)
        if (c.find(".readInteger") != std::string::npos)
            reads.push_back(c);
    // The reads follow the order of the names given, not the index. "Shared" stands for second
    // alone, so B is read and A is not.
    EXPECT_EQ(reads, (std::vector<std::string>{"D.readInteger", "B.readInteger"}));

    // One failing read makes the result 1; the others are still read.
    camera.at("A").available = false;
    // C comes after the failing A in index order. Its new value 42 in the parameter proves that
    // the loop went on after the failure.
    camera.at("C").intValue = 42;
    EXPECT_EQ(set->readAll(), 1);
    EXPECT_EQ(stored(third), "42");
}

// Within one readAll or readFeatures an exception every feature meets alike
// (a camera that does not answer) prints once, with the count of the others;
// another exception still prints, and so does each read of its own.
TEST_F(FeatureTest, OneOperationPrintsARepeatedExceptionOnce)
{
    for (const char *node : {"A", "B", "C", "D"})
        camera.integer(node, 1);
    FakeFeature &first = make("FIRST", asynParamInt64, "A", GCFeatureTypeInteger);
    FakeFeature &second = make("SECOND", asynParamInt64, "B", GCFeatureTypeInteger);
    FakeFeature &third = make("THIRD", asynParamInt64, "C", GCFeatureTypeInteger);
    FakeFeature &fourth = make("FOURTH", asynParamInt64, "D", GCFeatureTypeInteger);
    for (FakeFeature *f : {&first, &second, &third, &fourth})
        set->insert(f, f->getFeatureName());
    // A, B and D throw with the same text, while C is refused for being unavailable. Of the four
    // features, A prints the shared text, C prints its own, and B and D are the "2 more features"
    // of the closing line. C lying between B and D must not restart the count.
    for (const char *node : {"A", "B", "D"})
        camera.at(node).throwOn = "readInteger";
    camera.at("C").available = false;

    const std::string firstLine = "Param[FIRST] GenICamFeature::read: feature A exception injected\n\n";
    // The closing line bears the name of the feature whose exception was printed, not that of the
    // last one suppressed, so both lines can be found under the same parameter.
    const std::string closing =
        "Param[FIRST] GenICamFeature::read: the same exception from 2 more features, not printed\n\n";
    const std::string other = "Param[THIRD] GenICamFeature::read: node C is not available\n\n";
    const std::function<int()> operations[] = {
        [&] { return set->readAll(); },
        [&] { return set->readFeatures({"A", "B", "C", "D"}); },
        [&] { return set->readAll(); }, // each operation prints its first again
    };
    // Counts occurrences, since the point of the test is exactly once and a plain find() could not
    // tell one from two.
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // The three operations run one after another on the same features. Each must print its first
    // exception anew, so the memory of what was printed may not outlast one operation.
    for (const auto &operation : operations) {
        trace.take();
        EXPECT_EQ(operation(), 1);
        const std::string text = trace.take();
        EXPECT_EQ(count(text, "exception injected"), 1u) << text;
        EXPECT_EQ(count(text, firstLine), 1u) << text;
        EXPECT_EQ(count(text, other), 1u) << text;
        EXPECT_EQ(count(text, closing), 1u) << text;
        EXPECT_LT(text.find(firstLine), text.find(closing)) << text;
    }
    // The failed call's own text first, then the one every feature after it
    // meets: that one is still printed once.
    camera.at("A").throwText = "timeout";
    // A now fails with "timeout", B and D with "no answer". B prints the new text in full and D is
    // the one suppressed, so the closing line moves to SECOND and uses the singular "1 more
    // feature".
    for (const char *node : {"B", "D"})
        camera.at(node).throwText = "no answer";
    trace.take();
    EXPECT_EQ(set->readAll(), 1);
    const std::string mixed = trace.take();
    EXPECT_EQ(count(mixed, "exception timeout"), 1u) << mixed;
    EXPECT_EQ(count(mixed, "exception no answer"), 1u) << mixed;
    EXPECT_EQ(count(mixed, "Param[SECOND] GenICamFeature::read: the same exception from 1 more feature, not printed"), 1u)
        << mixed;
    for (const char *node : {"A", "B", "D"})
        camera.at(node).throwText = "injected";

    trace.take();
    // Reads made outside readAll() and readFeatures() have no common operation, so both print
    // their exception in full although the texts are alike, and no closing line appears.
    EXPECT_EQ(second.read(nullptr, true), 1);
    EXPECT_EQ(fourth.read(nullptr, true), 1);
    const std::string alone = trace.take();
    EXPECT_EQ(count(alone, "Param[SECOND] GenICamFeature::read: feature B exception injected\n\n"), 1u) << alone;
    EXPECT_EQ(count(alone, "Param[FOURTH] GenICamFeature::read: feature D exception injected\n\n"), 1u) << alone;
    EXPECT_EQ(count(alone, "not printed"), 0u) << alone;
}

TEST_F(FeatureTest, ReportFormats)
{
    camera.integer("Width", 640, 16, 2048, 4);
    camera.floating("ExposureTime", 5000, 10, 1e6);
    camera.enumeration("TriggerMode", {{"Off", 0}, {"On", 1}}, 1);
    camera.enumeration("Empty", {}, 0);
    camera.add("Cmd");
    camera.integer("Hidden", 1);
    FakeFeature &width = bind("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
    bind("ACQ_TIME", asynParamFloat64, "ExposureTime", GCFeatureTypeDouble);
    FakeFeature &trig = bind("GC_E_TriggerMode", asynParamInt32, "TriggerMode", GCFeatureTypeEnum);
    bind("GC_E_Empty", asynParamInt32, "Empty", GCFeatureTypeEnum);
    // No node of this name is added to the camera before the first report, so that report shows
    // its value as "Not available". The node is added later, marked as not implemented, for the
    // check of the flags.
    FakeFeature &missing = bind("GC_I_Missing", asynParamInt64, "Missing", GCFeatureTypeInteger);
    FakeFeature &hidden = make("GC_I_Hidden", asynParamInt64, "Hidden", GCFeatureTypeInteger);
    set->insert(&hidden, "");
    // A second feature under one name is listed after the first.
    FakeFeature &cmd = make("GC_C_Cmd", asynParamInt32, "Cmd", GCFeatureTypeCmd);
    set->insert(&cmd, "Width");
    trig.read(nullptr, true); // fills the choice cache

    // Entries are sorted by the name they were inserted under, not by creation. Cmd was inserted
    // as "Width", so it follows Width but prints its own node name. Hidden was inserted without a
    // name and is missing from the list. Values are in camera units: the exposure shows 5000, not
    // 0.005.
    EXPECT_EQ(printed([&](FILE *fp) { set->report(fp, 1); }),
              "Feature list\n"
              "\n      Node name: Empty\n          value: \n"
              "\n      Node name: ExposureTime\n          value: 5000.000000\n"
              "\n      Node name: Missing\n          value: Not available\n"
              "\n      Node name: TriggerMode\n          value: On\n"
              "\n      Node name: Width\n          value: 640\n"
              "\n      Node name: Cmd\n          value: \n");

    auto details2 = [&](GenICamFeature &f) {
        return printed([&](FILE *fp) { f.report(fp, 2); });
    };
    // Level 2 adds the parameter details, the node's flags and its limits to the two lines of
    // level 1. The asynType is printed as the number of the enumerator, 2 being asynParamInt64.
    EXPECT_EQ(details2(width), "      Node name: Width\n"
                               "          value: 640\n"
                               "      asynIndex: " + std::to_string(width.getAsynIndex()) + "\n"
                               "       asynName: GC_I_Width\n"
                               "       asynType: 2\n"
                               "  isImplemented: true\n"
                               "    isAvailable: true\n"
                               "     isReadable: true\n"
                               "     isWritable: true\n"
                               "        minimum: 16\n"
                               "        maximum: 2048\n"
                               "      increment: 4\n");
    // getByName() returns the base type. The cast holds because bind() put a FakeFeature into the
    // set under this name.
    FakeFeature &exposure = *static_cast<FakeFeature *>(set->getByName("ExposureTime"));
    EXPECT_NE(details2(exposure).find("        minimum: 10.000000\n        maximum: 1000000.000000\n"),
              std::string::npos);
    EXPECT_NE(details2(trig).find("     isWritable: true\n"
                                  "          enums: 0: Off\n"
                                  "                 1: On\n"),
              std::string::npos);
    const std::string empty = details2(*set->getByName("Empty"));
    EXPECT_EQ(empty.find("enums"), std::string::npos);
    EXPECT_NE(empty.find("     isWritable: true\n"), std::string::npos);
    // An enumeration without choices must end with the isWritable line: no empty "enums" heading
    // may follow.
    EXPECT_EQ(empty.substr(empty.size() - std::string("     isWritable: true\n").size()),
              "     isWritable: true\n");
    // The flags of a node the camera lacks: only isImplemented can be asked.
    camera.add("Missing").implemented = false;
    EXPECT_NE(details2(missing).find("  isImplemented: false\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Write path

TEST_F(FeatureTest, WriteRefusalsInOrderWithTheirMasks)
{
    // One reason for write() to refuse: what to change on a good node, the exact text expected,
    // and the one trace mask under which that text may appear.
    struct Refusal {
        const char *name;
        std::function<void(FakeNode &)> setup;
        std::string message;
        int mask;
    };
    // The checks run in the order implemented, available, writable. The second row breaks two of
    // them at once and must report the earlier one. A locked node is an error, whereas the two
    // other refusals are warnings.
    const Refusal cases[] = {
        {"not implemented", [](FakeNode &n) { n.implemented = false; },
         "Param[GC_I_Width] GenICamFeature::write: node Width is not implemented\n\n",
         ASYN_TRACE_WARNING},
        {"not available (and not writable)",
         [](FakeNode &n) {
             n.available = false;
             n.writable = false;
         },
         "Param[GC_I_Width] GenICamFeature::write: node Width is not available\n\n",
         ASYN_TRACE_WARNING},
        {"locked", [](FakeNode &n) { n.locked = true; },
         "Param[GC_I_Width] GenICamFeature::write: node Width is not writable\n\n",
         ASYN_TRACE_ERROR},
    };
    for (const Refusal &c : cases) {
        camera.nodes.clear();
        camera.integer("Width", 64, 0, 100);
        c.setup(camera.at("Width"));
        FakeFeature &f = make("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
        port->setInteger64Param(f.getAsynIndex(), 50);
        epicsInt64 value = 10, readback = -99;
        // Runs the same refusal twice, first with just the expected mask enabled and then with all
        // the others. The message must be there the first time and absent the second, so a message
        // printed under a wrong mask fails in both passes.
        for (int mask : {c.mask, kAllMasks & ~c.mask}) {
            asynSetTraceMask(portName.c_str(), 0, mask);
            trace.take();
            camera.calls.clear();
            EXPECT_EQ(writeAs(f, &value, &readback, true), 1) << c.name;
            const std::string text = trace.take();
            EXPECT_EQ(text.find(c.message) != std::string::npos, mask == c.mask)
                << c.name << " mask " << mask << ": " << text;
            EXPECT_EQ(countOf(text, "Param["), mask == c.mask ? 1 : 0) << c.name << ": " << text;
            // A refused write may not touch the value in either direction: nothing is written,
            // nothing is read back, the readback keeps -99 and the parameter keeps its 50.
            EXPECT_TRUE(camera.callsMatching("Width.write").empty()) << c.name;
            EXPECT_TRUE(camera.callsMatching("Width.read").empty()) << c.name;
            EXPECT_EQ(readback, -99) << c.name;
            EXPECT_EQ(stored(f), "50") << c.name;
            // The caller's reason: the message without its prefix.
            EXPECT_EQ("Param[GC_I_Width] GenICamFeature::write: " + f.lastError() + "\n\n", c.message);
        }
        // The next row creates GC_I_Width again, which would throw on the same port.
        reset();
    }
}

TEST_F(FeatureTest, IntegerWriteStepsAndClamps)
{
    struct Case {
        epicsInt64 min, max, inc, request, written;
        std::string warning; // "" for none
    };
    // The request is first cut to a multiple of the increment toward zero, then held against the
    // limits. 110 with step 4 becomes 108 and then 100; -10 becomes -8 and then 0. With minimum 50
    // above maximum 10, the request 5 is raised to 50 and then lowered to 10. The last row shows
    // that LLONG_MIN survives the stepping without overflow: truncating leaves it 2 higher.
    const Case cases[] = {
        {0, 100, 4, 10, 8, ""},
        {0, 100, 4, 103, 100, ""},
        {0, 100, 4, 110, 100, "node Width value 108 is greater than maximum 100, setting to maximum\n\n"},
        {0, 100, 4, -10, 0, "node Width value -8 is less than minimum 0, setting to minimum\n\n"},
        {0, 100, 1, 7, 7, ""},
        // A step of 0 or below is no step.
        {0, 100, 0, 7, 7, ""},
        {0, 100, -3, 7, 7, ""},
        // Minimum above maximum: the maximum wins.
        {50, 10, 1, 5, 10, "node Width value 50 is greater than maximum 10, setting to maximum\n\n"},
        {LLONG_MIN, LLONG_MAX, 3, LLONG_MIN, LLONG_MIN / 3 * 3, ""},
    };
    // One node and one feature serve the whole table; the rows change the node's limits and step
    // in place. This works because limits and step are read from the camera again on every write,
    // as the expected call list shows.
    camera.integer("Width", 0);
    FakeFeature &f = bind("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
    for (const Case &c : cases) {
        FakeNode &n = camera.at("Width");
        n.intMin = c.min;
        n.intMax = c.max;
        n.increment = c.inc;
        trace.take();
        camera.calls.clear();
        epicsInt64 value = c.request, readback = -1;
        const std::string label = "request " + std::to_string(c.request) + " inc " +
                                  std::to_string(c.inc);
        EXPECT_EQ(writeAs(f, &value, &readback, true), 0) << label;
        EXPECT_EQ(n.intValue, c.written) << label;
        EXPECT_EQ(readback, c.written) << label;
        EXPECT_EQ(stored(f), std::to_string(c.written)) << label;
        const std::string text = trace.take();
        if (c.warning.empty())
            EXPECT_EQ(text.find("setting to"), std::string::npos) << label << ": " << text;
        else
            EXPECT_NE(text.find("Param[GC_I_Width] GenICamFeature::write: " + c.warning),
                      std::string::npos)
                << label << ": " << text;
        // The complete conversation of one write, in order: three checks, three limits, a single
        // write with the final value, then the check and read for the readback. A call added,
        // dropped or moved in the write path makes this fail.
        EXPECT_EQ(camera.calls,
                  (std::vector<std::string>{"Width.isImplemented", "Width.isAvailable",
                                            "Width.isWritable", "Width.readIntegerMax",
                                            "Width.readIntegerMin", "Width.readIncrement",
                                            "Width.writeInteger(" + std::to_string(c.written) + ")",
                                            "Width.isReadable", "Width.readInteger"}))
            << label;
        EXPECT_NE(text.find("Param[GC_I_Width] GenICamFeature::write: set property Width to " +
                            std::to_string(c.written) + "\n\n"),
                  std::string::npos)
            << label;
        EXPECT_NE(text.find("Param[GC_I_Width] GenICamFeature::write: readback property Width is " +
                            std::to_string(c.written) + "\n\n"),
                  std::string::npos)
            << label;
    }
}

TEST_F(FeatureTest, WriteMessagesUseTheirMasks)
{
    camera.integer("Width", 0, 0, 100);
    FakeFeature &f = bind("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
    // Above the maximum of 100, so a single write produces both the clamping warning and the set
    // and readback messages. Writing it once under each mask shows that the warning belongs to
    // ASYN_TRACE_WARNING and the other two to ASYN_TRACEIO_DRIVER.
    epicsInt64 value = 500;
    asynSetTraceMask(portName.c_str(), 0, ASYN_TRACE_WARNING);
    writeAs(f, &value, nullptr, true);
    std::string text = trace.take();
    EXPECT_NE(text.find("greater than maximum"), std::string::npos);
    EXPECT_EQ(text.find("set property"), std::string::npos);
    asynSetTraceMask(portName.c_str(), 0, ASYN_TRACEIO_DRIVER);
    writeAs(f, &value, nullptr, true);
    text = trace.take();
    EXPECT_EQ(text.find("greater than maximum"), std::string::npos);
    EXPECT_NE(text.find("set property Width to 100"), std::string::npos);
    EXPECT_NE(text.find("readback property Width is 100"), std::string::npos);
}

TEST_F(FeatureTest, FloatWriteConvertsUnitsAndClamps)
{
    struct Case {
        const char *asynName;
        const char *node;
        double min, max, request;
        double written;   // camera units
        double readback;  // parameter units
        std::string warning;
    };
    // Times are in seconds at the parameter and microseconds at the camera: 0.01 is sent as 10000.
    // A period is sent as its reciprocal: 0.05 becomes a rate of 20. Clamping follows the
    // conversion, so 0.000001 s becomes 1, is raised to the minimum 10 and reads back as 0.00001.
    // A period of 0 becomes infinite, is lowered to the maximum rate 1000 and reads back as 0.001.
    const Case cases[] = {
        {"ACQ_TIME", "ExposureTime", 10, 1e6, 0.01, 10000, 0.01, ""},
        {"ACQ_TIME", "ExposureTime", 10, 1e6, 0.000001, 10, 0.00001,
         "node ExposureTime value 1.000000 is less than minimum 10.000000, setting to minimum\n\n"},
        {"ACQ_TIME", "ExposureTimeAbs", 10, 1e6, 0.5, 500000, 0.5, ""},
        {"GC_D_TriggerDelay", "TriggerDelay", 0, 1e6, 0.002, 2000, 0.002, ""},
        // The node name decides the scaling whatever the parameter is called.
        {"ACQ_PERIOD", "ExposureTime", 0, 1e9, 2, 2e6, 2, ""},
        {"ACQ_PERIOD", "AcquisitionFrameRate", 0.1, 1000, 0.05, 20, 0.05, ""},
        {"ACQ_PERIOD", "AcquisitionFrameRate", 0.1, 1000, 0, 1000, 0.001,
         "node AcquisitionFrameRate value inf is greater than maximum 1000.000000, setting to "
         "maximum\n\n"},
        {"GC_FRAMERATE", "AcquisitionFrameRate", 0.1, 1000, 20, 20, 20, ""},
        {"GC_D_Gain", "Gain", 0, 10, 12.5, 10, 10,
         "node Gain value 12.500000 is greater than maximum 10.000000, setting to maximum\n\n"},
        {"GC_D_Gain", "Gain", 5, 1, 0, 1, 1,
         "node Gain value 5.000000 is greater than maximum 1.000000, setting to maximum\n\n"},
    };
    for (const Case &c : cases) {
        camera.nodes.clear();
        camera.floating(c.node, 0, c.min, c.max);
        FakeFeature &f = make(c.asynName, asynParamFloat64, c.node, GCFeatureTypeDouble);
        trace.take();
        double value = c.request, readback = -1;
        const std::string label = std::string(c.asynName) + "/" + c.node + " " +
                                  std::to_string(c.request);
        EXPECT_EQ(writeAs(f, &value, &readback, true), 0) << label;
        EXPECT_DOUBLE_EQ(camera.at(c.node).doubleValue, c.written) << label;
        EXPECT_DOUBLE_EQ(readback, c.readback) << label;
        double param = -1;
        // Read from the port as a double, since stored() rounds to six digits. EXPECT_DOUBLE_EQ
        // allows the few last-place errors that scaling or a reciprocal brings.
        port->getDoubleParam(f.getAsynIndex(), &param);
        EXPECT_DOUBLE_EQ(param, c.readback) << label;
        const std::string text = trace.take();
        if (c.warning.empty())
            EXPECT_EQ(text.find("setting to"), std::string::npos) << label << ": " << text;
        else
            EXPECT_NE(text.find(c.warning), std::string::npos) << label << ": " << text;
        reset();
    }
}

TEST_F(FeatureTest, FloatWriteOrder)
{
    camera.floating("Gain", 1, 0, 10);
    FakeFeature &f = bind("GC_D_Gain", asynParamFloat64, "Gain", GCFeatureTypeDouble);
    camera.calls.clear();
    double value = 4;
    EXPECT_EQ(writeAs(f, &value, nullptr, true), 0);
    // As for an integer, but with no increment to ask for. The maximum is again read before the
    // minimum.
    EXPECT_EQ(camera.calls,
              (std::vector<std::string>{"Gain.isImplemented", "Gain.isAvailable", "Gain.isWritable",
                                        "Gain.readDoubleMax", "Gain.readDoubleMin",
                                        "Gain.writeDouble(4)", "Gain.isReadable",
                                        "Gain.readDouble"}));
    EXPECT_EQ(f.lastError(), "");
}

// NaN would pass both limit tests and an infinity is no setting: both are
// refused before the camera is asked anything beyond the write checks, with an
// error that names the node, and the parameter keeps its value.
TEST_F(FeatureTest, FloatWriteRefusesNaNAndInfinities)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char *text;
    } cases[] = {{std::numeric_limits<double>::quiet_NaN(), "nan"}, {inf, "inf"}, {-inf, "-inf"}};
    // The parameter is set to 3 while the camera holds 1 and the readback -1, so an unwanted copy
    // between any two of them would be seen.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        camera.nodes.clear();
        camera.floating("Gain", 1, 0, 10);
        FakeFeature &f = bind("GC_D_Gain", asynParamFloat64, "Gain", GCFeatureTypeDouble);
        port->setDoubleParam(f.getAsynIndex(), 3);
        asynSetTraceMask(portName.c_str(), 0, ASYN_TRACE_ERROR);
        trace.take();
        camera.calls.clear();
        double value = c.value, readback = -1;
        EXPECT_EQ(writeAs(f, &value, &readback, true), 1);
        // The refusal comes before the limits are read. It concerns the requested value itself: a
        // period of 0, which becomes infinite only through the conversion, is accepted and clamped
        // in FloatWriteConvertsUnitsAndClamps.
        EXPECT_EQ(camera.calls,
                  (std::vector<std::string>{"Gain.isImplemented", "Gain.isAvailable", "Gain.isWritable"}));
        EXPECT_DOUBLE_EQ(camera.at("Gain").doubleValue, 1);
        EXPECT_DOUBLE_EQ(readback, -1);
        EXPECT_EQ(stored(f), "3");
        const std::string expected = std::string("node Gain refuses value ") + c.text + ": not a finite number";
        EXPECT_NE(trace.take().find("Param[GC_D_Gain] GenICamFeature::write: " + expected + "\n\n"),
                  std::string::npos);
        // lastError() holds the message without its "Param[...]" prefix and trailing newlines,
        // ready for the caller to pass on.
        EXPECT_EQ(f.lastError(), expected);
        reset();
    }
}

TEST_F(FeatureTest, ImageModeTranslation)
{
    struct Case {
        const char *name;
        // The camera's own enumeration values for the three modes, copied into the set below. A -1
        // marks an entry the camera does not have.
        int single, multi, continuous;
        int request;
        int written;
        int readback;
    };
    // The parameter uses 0 for single, 1 for multiple and 2 for continuous. In the reversed rows
    // the camera numbers them 2, 1, 0, so request 0 is written as 2 and read back as 0. Without
    // MultiFrame, requests 1 and 2 are both written as the camera's 1, yet read back as 1 and 2,
    // so the camera's value alone cannot give the readback. A mode outside the three passes
    // unchanged both ways.
    const Case cases[] = {
        {"reversed entries, single", 2, 1, 0, 0, 2, 0},
        {"reversed entries, multiple", 2, 1, 0, 1, 1, 1},
        {"reversed entries, continuous", 2, 1, 0, 2, 0, 2},
        {"reversed entries, unknown mode passes", 2, 1, 0, 7, 7, 7},
        {"no MultiFrame, multiple asks continuous", 2, -1, 1, 1, 1, 1},
        {"no MultiFrame, continuous", 2, -1, 1, 2, 1, 2},
        {"no MultiFrame, single", 2, -1, 1, 0, 2, 0},
    };
    for (const Case &c : cases) {
        camera.nodes.clear();
        camera.enumeration("AcquisitionMode", {}, 0);
        FakeFeature &f = make("IMAGE_MODE", asynParamInt32, "AcquisitionMode", GCFeatureTypeEnum);
        // These belong to the set, which reset() replaces, so they are assigned again for each row
        // and must be in place before the write.
        set->mAcquisitionModeSingleFrame = c.single;
        set->mAcquisitionModeMultiFrame = c.multi;
        set->mAcquisitionModeContinuous = c.continuous;
        int value = c.request, readback = -1;
        EXPECT_EQ(writeAs(f, &value, &readback, true), 0) << c.name;
        EXPECT_EQ(camera.at("AcquisitionMode").enumValue, c.written) << c.name;
        EXPECT_EQ(readback, c.readback) << c.name;
        EXPECT_EQ(stored(f), std::to_string(c.readback)) << c.name;
        reset();
    }
    // The camera's own report reaches the parameter when it has "MultiFrame".
    camera.enumeration("AcquisitionMode", {}, 2);
    FakeFeature &f = make("IMAGE_MODE", asynParamInt32, "AcquisitionMode", GCFeatureTypeEnum);
    set->mAcquisitionModeSingleFrame = 2;
    set->mAcquisitionModeMultiFrame = 1;
    set->mAcquisitionModeContinuous = 0;
    int out = -1;
    // Without a preceding write, the camera's 2 is its SingleFrame value and must arrive as mode
    // 0.
    EXPECT_EQ(readAs(f, &out, true), 0);
    EXPECT_EQ(out, 0);
    // Other enumerations are not translated.
    camera.enumeration("TriggerMode", {{"Off", 0}, {"On", 2}}, 2);
    FakeFeature &t = make("GC_E_TriggerMode", asynParamInt32, "TriggerMode", GCFeatureTypeEnum);
    // With the image-mode mapping still in the set, a 2 treated as an image mode would be written
    // as 0. Arriving as 2 shows that TriggerMode is left alone.
    int two = 2;
    writeAs(t, &two, nullptr, true);
    EXPECT_EQ(camera.at("TriggerMode").enumValue, 2);
    EXPECT_EQ(stored(t), "2");
}

TEST_F(FeatureTest, OtherTypesWriteAndReadBack)
{
    camera.add("Flag");
    camera.string("Name", "old");
    camera.add("Fire");
    camera.enumeration("Mode", {{"A", 3}, {"B", 5}}, 3);
    FakeFeature &flag = bind("GC_B_Flag", asynParamInt32, "Flag", GCFeatureTypeBoolean);
    FakeFeature &name = bind("GC_S_Name", asynParamOctet, "Name", GCFeatureTypeString);
    FakeFeature &fire = bind("GC_C_Fire", asynParamInt32, "Fire", GCFeatureTypeCmd);
    FakeFeature &mode = bind("GC_E_Mode", asynParamInt32, "Mode", GCFeatureTypeEnum);

    // Any nonzero number sets a boolean node. The readback is the node's state and not the
    // request, so both it and the parameter hold 1 instead of 5.
    int five = 5, rb = -1;
    EXPECT_EQ(writeAs(flag, &five, &rb, true), 0);
    EXPECT_TRUE(camera.at("Flag").boolValue);
    EXPECT_EQ(rb, 1);
    EXPECT_EQ(stored(flag), "1");
    std::string text = trace.take();
    EXPECT_NE(text.find("Param[GC_B_Flag] GenICamFeature::write: set property Flag to true\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("Param[GC_B_Flag] GenICamFeature::write: readback property Flag is true\n\n"),
              std::string::npos);

    char abc[] = "abc";
    std::string srb;
    EXPECT_EQ(writeAs(name, abc, &srb, true), 0);
    EXPECT_EQ(camera.at("Name").stringValue, "abc");
    EXPECT_EQ(srb, "abc");
    EXPECT_EQ(stored(name), "abc");
    text = trace.take();
    EXPECT_NE(text.find("set property Name to abc\n\n"), std::string::npos);

    int v = 5;
    EXPECT_EQ(writeAs(mode, &v, &rb, true), 0);
    EXPECT_EQ(camera.at("Mode").enumValue, 5);
    // The message gives the numeric value of the enumeration, not its entry name "B".
    EXPECT_NE(trace.take().find("Param[GC_E_Mode] GenICamFeature::write: set property Mode to 5\n\n"),
              std::string::npos);

    // A command runs for any value, 0 included, and without a value at all.
    int zero = 0;
    camera.calls.clear();
    EXPECT_EQ(writeAs(fire, &zero, nullptr, true), 0);
    EXPECT_EQ(writeAs(fire, nullptr, nullptr, true), 0);
    EXPECT_EQ(camera.at("Fire").executions, 2);
    // A command has no value to read back, so the readback is skipped and the parameter stays
    // undefined even though bSetParam is true.
    EXPECT_TRUE(camera.callsMatching("Fire.read").empty());
    EXPECT_EQ(stored(fire), "undefined");
    EXPECT_NE(trace.take().find("Param[GC_C_Fire] GenICamFeature::write: executed command Fire\n\n"),
              std::string::npos);

    // Nothing to write for the limit and unknown types.
    for (GCFeatureType_t t : {GCFeatureTypeDoubleMin, GCFeatureTypeDoubleMax, GCFeatureTypeUnknown}) {
        camera.floating("Limit", 1);
        const int kind = static_cast<int>(t);
        FakeFeature &lim = make("L" + std::to_string(kind), asynParamFloat64, "Limit", t);
        // The three checks are made and the write then ends with success, without a value being
        // sent or read. Result 0 therefore does not mean that the camera took the 3.
        camera.calls.clear();
        double d = 3;
        EXPECT_EQ(writeAs(lim, &d, nullptr, true), 0) << kind;
        EXPECT_EQ(camera.calls, (std::vector<std::string>{"Limit.isImplemented", "Limit.isAvailable",
                                                          "Limit.isWritable"}))
            << kind;
    }
}

// A value of the other number kind is converted (toward an integer node
// truncated, saturating); a text for a number node or a number for a text node
// is refused before the camera is written, with the reason.
TEST_F(FeatureTest, ValuesOfAnotherKind)
{
    camera.integer("Width", 64, 0, 1000);
    camera.floating("Gain", 1, 0, 10);
    camera.string("Name", "old");
    FakeFeature &width = bind("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
    FakeFeature &gain = bind("GC_D_Gain", asynParamFloat64, "Gain", GCFeatureTypeDouble);
    FakeFeature &name = bind("GC_S_Name", asynParamOctet, "Name", GCFeatureTypeString);
    struct Case {
        // A reference, so the rows act on the features bound above. The table must not outlive
        // them or survive a reset().
        GenICamFeature &feature;
        GCValue value;
        int result;
        std::string error;
        std::string nodeWrite; // "" for none
    };
    // 99.9 is cut to 99. 1e30 first saturates to the largest 64-bit integer and is then clamped to
    // the node's maximum of 1000, so two limits act on it in turn. The text "12" is refused
    // although it looks like a number: texts are not parsed.
    const Case cases[] = {
        {width, GCValue(99.9), 0, "", "Width.writeInteger(99)"},
        {width, GCValue(1e30), 0, "", "Width.writeInteger(1000)"},
        {gain, GCValue(epicsInt64(3)), 0, "", "Gain.writeDouble(3)"},
        {width, GCValue(std::string("12")), 1, "node Width cannot take a text", ""},
        {gain, GCValue(std::string("2")), 1, "node Gain cannot take a text", ""},
        {name, GCValue(epicsInt64(5)), 1, "node Name cannot take a number", ""},
        {name, GCValue(2.5), 1, "node Name cannot take a number", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.feature.getFeatureName() + " " + std::to_string(c.value.index()));
        camera.calls.clear();
        // Called without an output pointer, the case writeAs() cannot produce.
        EXPECT_EQ(c.feature.write(c.value, nullptr, true), c.result);
        EXPECT_EQ(c.feature.lastError(), c.error);
        const std::vector<std::string> writes = camera.callsMatching(c.feature.getFeatureName() + ".write");
        // Compares the whole list of writes, so a row fails both when a refused value reaches the
        // node and when an accepted one is written twice.
        EXPECT_EQ(writes, c.nodeWrite.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.nodeWrite});
    }
    EXPECT_EQ(camera.at("Name").stringValue, "old");
}

TEST_F(FeatureTest, WriteWithoutValueTakesTheParameter)
{
    camera.integer("Width", 0, 0, 1000, 4);
    FakeFeature &f = bind("SIZE_X", asynParamInt32, "Width", GCFeatureTypeInteger);
    // 642 is no multiple of the increment 4, so the camera receives 640. Request and accepted
    // value then differ, and the test can tell which of them ends up in the readback and which in
    // the parameter.
    port->setIntegerParam(f.getAsynIndex(), 642);
    epicsInt64 rb = 0;
    EXPECT_EQ(writeAs(f, nullptr, &rb, false), 0);
    EXPECT_EQ(camera.at("Width").intValue, 640);
    EXPECT_EQ(rb, 640) << "readback destination still filled";
    EXPECT_EQ(stored(f), "642") << "bSetParam false keeps the requested value";

    // A parameter with no value, or of a type without a conversion, sends nothing.
    struct Case {
        const char *name;
        asynParamType type;
        GCFeatureType_t featureType;
    };
    const Case cases[] = {
        {"undefined int32 on integer", asynParamInt32, GCFeatureTypeInteger},
        {"undefined float on double", asynParamFloat64, GCFeatureTypeDouble},
        {"undefined int32 on enum", asynParamInt32, GCFeatureTypeEnum},
        {"undefined int32 on boolean", asynParamInt32, GCFeatureTypeBoolean},
        {"undefined octet on string", asynParamOctet, GCFeatureTypeString},
        {"octet on integer", asynParamOctet, GCFeatureTypeInteger},
    };
    int n = 0;
    for (const Case &c : cases) {
        camera.add("Node");
        FakeFeature &g = make("U" + std::to_string(n++), c.type, "Node", c.featureType);
        // Gives this parameter a value, so that the refusal is due to the octet type and not to
        // the value being undefined. The text "12" is not converted here either.
        if (c.type == asynParamOctet && c.featureType == GCFeatureTypeInteger)
            port->setStringParam(g.getAsynIndex(), "12");
        camera.calls.clear();
        trace.take();
        EXPECT_EQ(writeAs(g, nullptr, nullptr, true), 1) << c.name;
        EXPECT_TRUE(camera.callsMatching("Node.write").empty()) << c.name;
        EXPECT_NE(trace.take().find("GenICamFeature::write: node Node cannot take its value from "
                                    "the parameter"),
                  std::string::npos)
            << c.name;
    }
}

TEST_F(FeatureTest, WriteCatchesNodeExceptions)
{
    struct Case {
        const char *op;
        int nodeValueAfter; // what the node holds afterwards
    };
    // The operations are listed in the order write() calls them. An exception up to and including
    // writeInteger leaves the node at 7; one from isReadable or readInteger comes after the write,
    // so the node already holds 50 although write() returns 1. A failed result therefore does not
    // prove that the camera is unchanged.
    const Case cases[] = {
        {"isAvailable", 7}, {"isWritable", 7},    {"readIntegerMax", 7}, {"readIncrement", 7},
        {"writeInteger", 7}, {"isReadable", 50}, {"readInteger", 50},
    };
    camera.integer("Width", 7, 0, 100);
    FakeFeature &f = bind("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
    for (const Case &c : cases) {
        // The node is shared by the rows, so its value is put back before each of them; throwOn is
        // simply replaced by the next operation.
        camera.at("Width").intValue = 7;
        camera.at("Width").throwOn = c.op;
        port->setInteger64Param(f.getAsynIndex(), 50);
        trace.take();
        epicsInt64 value = 50, rb = -1;
        EXPECT_EQ(writeAs(f, &value, &rb, true), 1) << c.op;
        EXPECT_EQ(camera.at("Width").intValue, c.nodeValueAfter) << c.op;
        EXPECT_EQ(rb, -1) << c.op;
        EXPECT_EQ(stored(f), "50") << c.op;
        EXPECT_NE(trace.take().find(
                      "Param[GC_I_Width] GenICamFeature::write: feature Width exception injected\n\n"),
                  std::string::npos)
            << c.op;
    }
}

// ---------------------------------------------------------------------------
// Read path

TEST_F(FeatureTest, ReadDispatch)
{
    struct Case {
        const char *asynName;
        asynParamType type;
        const char *node;
        GCFeatureType_t featureType;
        std::function<void(FakeNode &)> setup;
        std::string stored;
    };
    // The expected text is what the parameter holds after conversion: an exposure of 5000 becomes
    // 0.005, a rate of 25 becomes the period 0.04, and the limits of an exposure are scaled like
    // the exposure itself, so 10 becomes 1e-05. 2^40 does not fit 32 bits and shows that an
    // integer keeps its full width. A boolean can be read into a float parameter, although
    // setParam(bool) refuses that type.
    const Case cases[] = {
        {"GC_I_Count", asynParamInt64, "Count", GCFeatureTypeInteger,
         [](FakeNode &n) { n.intValue = 1LL << 40; }, "1099511627776"},
        {"GC_B_Flag", asynParamInt32, "Flag", GCFeatureTypeBoolean,
         [](FakeNode &n) { n.boolValue = true; }, "1"},
        {"GC_B_FlagOnFloat", asynParamFloat64, "Flag", GCFeatureTypeBoolean,
         [](FakeNode &n) { n.boolValue = true; }, "1"},
        {"GC_E_Mode", asynParamInt32, "Mode", GCFeatureTypeEnum,
         [](FakeNode &n) {
             n.entries = {{"A", 4}};
             n.enumValue = 4;
         },
         "4"},
        {"ACQ_TIME", asynParamFloat64, "ExposureTime", GCFeatureTypeDouble,
         [](FakeNode &n) { n.doubleValue = 5000; }, "0.005"},
        {"ACQ_PERIOD", asynParamFloat64, "AcquisitionFrameRate", GCFeatureTypeDouble,
         [](FakeNode &n) { n.doubleValue = 25; }, "0.04"},
        {"GC_D_Gain", asynParamFloat64, "Gain", GCFeatureTypeDouble,
         [](FakeNode &n) { n.doubleValue = 2.5; }, "2.5"},
        {"EXP_MIN", asynParamFloat64, "ExposureTime", GCFeatureTypeDoubleMin,
         [](FakeNode &n) { n.doubleMin = 10; }, "1e-05"},
        {"EXP_MAX", asynParamFloat64, "ExposureTime", GCFeatureTypeDoubleMax,
         [](FakeNode &n) { n.doubleMax = 2e6; }, "2"},
        {"GC_S_Name", asynParamOctet, "Name", GCFeatureTypeString,
         [](FakeNode &n) { n.stringValue = "cam"; }, "cam"},
        {"GC_C_Fire", asynParamInt32, "Fire", GCFeatureTypeCmd, [](FakeNode &) {}, "undefined"},
        {"GC_U", asynParamInt32, "Unknown", GCFeatureTypeUnknown, [](FakeNode &) {}, "undefined"},
    };
    for (const Case &c : cases) {
        c.setup(camera.add(c.node));
        FakeFeature &f = make(c.asynName, c.type, c.node, c.featureType);
        camera.calls.clear();
        trace.take();
        EXPECT_EQ(f.read(nullptr, true), 0) << c.asynName;
        EXPECT_EQ(stored(f), c.stored) << c.asynName;
        EXPECT_NE(trace.take().find(std::string("Param[") + c.asynName +
                                    "] GenICamFeature::read: reading " + c.node + "\n"),
                  std::string::npos)
            << c.asynName;
        // Commands and unknown types still return 0 and print the "reading" message, but no value
        // is asked of the node and the parameter stays undefined.
        if (c.featureType == GCFeatureTypeCmd || c.featureType == GCFeatureTypeUnknown) {
            EXPECT_TRUE(camera.callsMatching(std::string(c.node) + ".read").empty()) << c.asynName;
        }
    }

    // Values reach pValue in the read type; bSetParam false leaves the parameter.
    camera.integer("Width", 77);
    FakeFeature &w = make("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
    epicsInt64 out = 0;
    EXPECT_EQ(readAs(w, &out, false), 0);
    EXPECT_EQ(out, 77);
    // The value went to the output alone. With bSetParam false a parameter that had no value still
    // has none.
    EXPECT_EQ(stored(w), "undefined");
}

TEST_F(FeatureTest, ReadAsksTheNodeInOrder)
{
    struct Case {
        const char *asynName;
        GCFeatureType_t type;
        std::function<void(FakeNode &)> setup;
        std::vector<std::string> calls; // after the node name and a dot
    };
    // Behind the first isImplemented an enumeration goes through the "N.A." check, which asks all
    // three flags, and then through the usual available and readable checks. This explains the
    // repeated names. When the "N.A." check finds the node unusable the read ends there.
    // IMAGE_MODE skips that check and never asks for the choices.
    const Case cases[] = {
        {"GC_I_Node", GCFeatureTypeInteger, [](FakeNode &) {},
         {"isImplemented", "isAvailable", "isReadable", "readInteger"}},
        {"GC_D_Node", GCFeatureTypeDouble, [](FakeNode &) {},
         {"isImplemented", "isAvailable", "isReadable", "readDouble"}},
        {"NODE_MIN", GCFeatureTypeDoubleMin, [](FakeNode &) {},
         {"isImplemented", "isAvailable", "isReadable", "readDoubleMin"}},
        // An enumeration is checked for "N.A." first, then like every other node.
        {"GC_E_Node", GCFeatureTypeEnum, [](FakeNode &) {},
         {"isImplemented", "isImplemented", "isAvailable", "isReadable", "isAvailable",
          "isReadable", "readEnumIndex", "readEnumChoices"}},
        {"GC_E_Node", GCFeatureTypeEnum, [](FakeNode &n) { n.available = false; },
         {"isImplemented", "isImplemented", "isAvailable"}},
        {"GC_E_Node", GCFeatureTypeEnum, [](FakeNode &n) { n.readable = false; },
         {"isImplemented", "isImplemented", "isAvailable", "isReadable"}},
        {"IMAGE_MODE", GCFeatureTypeEnum, [](FakeNode &) {},
         {"isImplemented", "isAvailable", "isReadable", "readEnumIndex"}},
    };
    for (const Case &c : cases) {
        camera.nodes.clear();
        // The node is filled as an enumeration for the integer and double rows too. What is asked
        // of it follows from the feature's type, and the values read do not matter here.
        FakeNode &n = camera.enumeration("Node", {{"A", 0}}, 0);
        c.setup(n);
        FakeFeature &f = make(c.asynName, asynParamInt32, "Node", c.type);
        camera.calls.clear();
        // The result is ignored, because the rows differ in outcome and the call order alone is
        // under test.
        f.read(nullptr, true);
        std::vector<std::string> expected;
        for (const std::string &op : c.calls)
            expected.push_back("Node." + op);
        EXPECT_EQ(camera.calls, expected) << c.asynName << " type " << static_cast<int>(c.type);
        reset();
    }
}

TEST_F(FeatureTest, ReadRefusals)
{
    camera.integer("Width", 5);
    FakeFeature &f = bind("GC_I_Width", asynParamInt64, "Width", GCFeatureTypeInteger);
    port->setInteger64Param(f.getAsynIndex(), 1);
    struct Case {
        const char *name;
        std::function<void(FakeNode &)> setup;
        std::string message; // "" for a silent refusal
    };
    // A node that is not implemented gives result 1 without any message, so the text is compared
    // with an empty string while all masks are on: not even the "reading" line may appear. An
    // exception from isImplemented is caught like one from the read itself.
    const Case cases[] = {
        {"not implemented", [](FakeNode &n) { n.implemented = false; }, ""},
        {"not available", [](FakeNode &n) { n.available = false; },
         "Param[GC_I_Width] GenICamFeature::read: node Width is not available\n\n"},
        {"not readable", [](FakeNode &n) { n.readable = false; },
         "Param[GC_I_Width] GenICamFeature::read: node Width is not readable\n\n"},
        {"exception", [](FakeNode &n) { n.throwOn = "readInteger"; },
         "Param[GC_I_Width] GenICamFeature::read: feature Width exception injected\n\n"},
        {"isImplemented throws", [](FakeNode &n) { n.throwOn = "isImplemented"; },
         "Param[GC_I_Width] GenICamFeature::read: feature Width exception injected\n\n"},
    };
    for (const Case &c : cases) {
        // A fresh node removes the flags and the throwOn left by the previous row. Its value 5
        // differs from the parameter's 1, so a refused read that still stored something would be
        // seen.
        camera.at("Width") = FakeNode();
        camera.at("Width").intValue = 5;
        c.setup(camera.at("Width"));
        trace.take();
        EXPECT_EQ(f.read(nullptr, true), 1) << c.name;
        EXPECT_EQ(stored(f), "1") << c.name;
        const std::string text = trace.take();
        if (c.message.empty())
            EXPECT_EQ(text, "") << c.name;
        else
            EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    }
}

TEST_F(FeatureTest, EnumChoicesPublishedOnChangeAndNA)
{
    camera.enumeration("TriggerSource", {{"Line0", 0}, {"Software", 7}}, 7);
    FakeFeature &f =
        bind("GC_E_TriggerSource", asynParamInt32, "TriggerSource", GCFeatureTypeEnum);
    // Connects to the parameter from outside, so the test sees the choices that subscribers
    // actually receive, not the feature's internal state.
    auto client = connectOrFail(portName, "GC_E_TriggerSource");
    ASSERT_TRUE(client);
    std::vector<std::vector<asynEnumChoice>> published;
    client->subscribeEnum([&](const std::vector<asynEnumChoice> &c) { published.push_back(c); });

    EXPECT_EQ(f.read(nullptr, true), 0);
    ASSERT_EQ(published.size(), 1u) << "first read publishes";
    EXPECT_EQ(names(published[0]), (std::vector<std::string>{"Line0", "Software"}));
    EXPECT_EQ(published[0][1].value, 7);
    EXPECT_EQ(published[0][1].severity, 0);
    EXPECT_EQ(stored(f), "7");

    EXPECT_EQ(f.read(nullptr, true), 0);
    EXPECT_EQ(published.size(), 1u) << "unchanged choices are not published again";

    // An entry that is not available is left out of the published choices, which counts as a
    // change and publishes the shorter list.
    camera.at("TriggerSource").entries[0].available = false;
    EXPECT_EQ(f.read(nullptr, true), 0);
    ASSERT_EQ(published.size(), 2u) << "changed choices are published";
    EXPECT_EQ(names(published[1]), (std::vector<std::string>{"Software"}));

    // The entry names stay the same and only the number behind "Software" changes. The comparison
    // has to include values, or clients would go on writing the old 7.
    camera.at("TriggerSource").entries[1].value = 8;
    f.read(nullptr, true);
    ASSERT_EQ(published.size(), 3u) << "a changed value alone is a change";

    // Not readable: one "N.A." choice, published once, value untouched, no warning.
    for (auto setup : std::vector<std::function<void(FakeNode &)>>{
             [](FakeNode &n) { n.available = false; }, [](FakeNode &n) { n.readable = false; }}) {
        FakeNode &n = camera.at("TriggerSource");
        // Returns to a readable node with value 7 and reads once, so that both passes begin with
        // the real choices published and 7 in the parameter. The list is then emptied to count
        // just what follows.
        n.available = n.readable = true;
        n.enumValue = 7;
        f.read(nullptr, true);
        published.clear();
        setup(n);
        // Gives the node another value while it cannot be read. The parameter staying at 7 shows
        // that the "N.A." path does not read the value or store the 0 of its single choice.
        n.enumValue = 0;
        trace.take();
        // Reading twice shows that "N.A." is remembered like any other list and published once.
        // The result is 0 here, whereas an integer node that is not available gives 1.
        EXPECT_EQ(f.read(nullptr, true), 0);
        EXPECT_EQ(f.read(nullptr, true), 0);
        // ASSERT and not EXPECT, because the next lines index into the list and must not run on an
        // empty one.
        ASSERT_EQ(published.size(), 1u);
        ASSERT_EQ(published[0].size(), 1u);
        EXPECT_EQ(published[0][0].name, "N.A.");
        EXPECT_EQ(published[0][0].value, 0);
        EXPECT_EQ(stored(f), "7");
        EXPECT_EQ(trace.take().find("not available"), std::string::npos);
        // Back to readable: the camera's choices and value return.
        n.available = n.readable = true;
        published.clear();
        // The remembered list is now "N.A.", so the camera's choices differ from it and are
        // published again, even though they are the same as before the node became unreadable.
        EXPECT_EQ(f.read(nullptr, true), 0);
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(names(published[0]), (std::vector<std::string>{"Software"}));
        EXPECT_EQ(stored(f), "0");
    }
}

TEST_F(FeatureTest, EnumEdgeCases)
{
    // No entries on the first read: nothing to publish.
    camera.enumeration("Empty", {}, 0);
    FakeFeature &empty = bind("GC_E_Empty", asynParamInt32, "Empty", GCFeatureTypeEnum);
    auto emptyClient = connectOrFail(portName, "GC_E_Empty");
    int emptyPublished = 0;
    emptyClient->subscribeEnum([&](const std::vector<asynEnumChoice> &) { emptyPublished++; });
    // An empty list equals the state before the first read, so it is no change. The read itself
    // succeeds.
    EXPECT_EQ(empty.read(nullptr, true), 0);
    EXPECT_EQ(emptyPublished, 0);

    // The image-mode record keeps its own choices, and gets the warning instead of "N.A.".
    camera.enumeration("AcquisitionMode", {{"Continuous", 1}, {"SingleFrame", 2}}, 1);
    FakeFeature &mode = bind("IMAGE_MODE", asynParamInt32, "AcquisitionMode", GCFeatureTypeEnum);
    set->mAcquisitionModeContinuous = 1;
    set->mAcquisitionModeSingleFrame = 2;
    auto modeClient = connectOrFail(portName, "IMAGE_MODE");
    int modePublished = 0;
    modeClient->subscribeEnum([&](const std::vector<asynEnumChoice> &) { modePublished++; });
    // The image mode reads its value like an enumeration but never publishes the camera's entries,
    // as these carry the camera's numbers and not those of the parameter.
    EXPECT_EQ(mode.read(nullptr, true), 0);
    EXPECT_EQ(modePublished, 0);
    camera.at("AcquisitionMode").available = false;
    trace.take();
    // Without the "N.A." path an unavailable node is an ordinary refusal: result 1 and a message,
    // where another enumeration would return 0 and publish "N.A.".
    EXPECT_EQ(mode.read(nullptr, true), 1);
    EXPECT_EQ(modePublished, 0);
    EXPECT_NE(trace.take().find(
                  "Param[IMAGE_MODE] GenICamFeature::read: node AcquisitionMode is not available\n\n"),
              std::string::npos);

    // An exception while listing choices is caught into the message.
    camera.enumeration("Bad", {{"X", 1}}, 1).throwOn = "readEnumChoices";
    FakeFeature &bad = bind("GC_E_Bad", asynParamInt32, "Bad", GCFeatureTypeEnum);
    trace.take();
    // The choices are listed after the value has been read, so a failure there still turns the
    // whole read into result 1, with the same message form as an exception from the value read.
    EXPECT_EQ(bad.read(nullptr, true), 1);
    EXPECT_NE(trace.take().find("Param[GC_E_Bad] GenICamFeature::read: feature Bad exception injected\n\n"),
              std::string::npos);
}

TEST_F(FeatureTest, ValueAsStringInCameraUnits)
{
    struct Case {
        const char *node;
        GCFeatureType_t type;
        std::function<void(FakeNode &)> setup;
        std::string text;
    };
    // Numbers are given as the camera holds them, so an exposure of 5000 is not turned into
    // seconds, and an enumeration gives its entry name instead of its number. A command yields an
    // empty text, while limit types, unknown types and nodes that cannot be read yield "Not
    // available".
    const Case cases[] = {
        {"Width", GCFeatureTypeInteger, [](FakeNode &n) { n.intValue = -12; }, "-12"},
        {"Flag", GCFeatureTypeBoolean, [](FakeNode &n) { n.boolValue = true; }, "true"},
        {"Mode", GCFeatureTypeEnum,
         [](FakeNode &n) {
             n.entries = {{"Off", 0}, {"On", 1}};
             n.enumValue = 1;
         },
         "On"},
        {"ExposureTime", GCFeatureTypeDouble, [](FakeNode &n) { n.doubleValue = 5000; },
         "5000.000000"},
        {"Name", GCFeatureTypeString, [](FakeNode &n) { n.stringValue = "cam 1"; }, "cam 1"},
        {"Fire", GCFeatureTypeCmd, [](FakeNode &) {}, ""},
        {"Min", GCFeatureTypeDoubleMin, [](FakeNode &) {}, "Not available"},
        {"Max", GCFeatureTypeDoubleMax, [](FakeNode &) {}, "Not available"},
        {"Unknown", GCFeatureTypeUnknown, [](FakeNode &) {}, "Not available"},
        {"Unreadable", GCFeatureTypeInteger, [](FakeNode &n) { n.readable = false; },
         "Not available"},
        {"Missing", GCFeatureTypeInteger, [](FakeNode &n) { n.implemented = false; },
         "Not available"},
    };
    for (const Case &c : cases) {
        c.setup(camera.add(c.node));
        // The parameter type is int32 for all rows, texts and doubles included, and no parameter
        // is given a value. The text is therefore taken from the node.
        FakeFeature &f = make(std::string("V_") + c.node, asynParamInt32, c.node, c.type);
        camera.calls.clear();
        EXPECT_EQ(f.getValueAsString(), c.text) << c.node;
        EXPECT_TRUE(camera.callsMatching(std::string(c.node) + ".isAvailable").empty())
            << c.node << ": availability is not asked";
    }
}

} // namespace
