// The parameter library of a port: values, undefined reads, types and the
// changed-only publication to subscribed clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asynClient.h"
#include "asynPortDriver.h"

namespace {

// Every test starts with a fresh port holding one parameter of each of four types, none of them
// set yet. Tests reach it directly through the member and, for subscriptions, by its port name
// through asynParamClient. As the port belongs to the fixture, it outlives the clients a test body
// creates.
class ParamLibraryTest : public ::testing::Test {
protected:
    ParamLibraryTest() : port("paramLibraryTest", 1, 0, 0, 0, 1, 0, 0)
    {
        // The order of these calls fixes the indices: I32 gets 0 and TEXT gets 3, which the first
        // test checks.
        port.createParam("I32", asynParamInt32, &i32);
        port.createParam("I64", asynParamInt64, &i64);
        port.createParam("F64", asynParamFloat64, &f64);
        port.createParam("TEXT", asynParamOctet, &text);
    }
    asynPortDriver port;
    // The library refuses -1 as an index, so a createParam that filled nothing in cannot pass for
    // index 0.
    int i32 = -1, i64 = -1, f64 = -1, text = -1;
};

TEST_F(ParamLibraryTest, IndicesAreConsecutiveAndNamesUnique)
{
    EXPECT_EQ(0, i32);
    EXPECT_EQ(3, text);
    int again = -1;
    // Creating a name that exists is reported, yet the index of the existing parameter is still
    // handed back: again goes from -1 to the index of F64, and the count stays at 4.
    EXPECT_EQ(asynParamAlreadyExists, port.createParam("F64", asynParamFloat64, &again));
    EXPECT_EQ(f64, again);
    EXPECT_EQ(4, port.getNumParams());
}

TEST_F(ParamLibraryTest, UndefinedReadsLeaveOutputUntouched)
{
    // Each output starts with a value of its own, because the status alone would not show that a
    // failed read had written a zero or an empty string.
    int iv = 42;
    epicsInt64 lv = 43;
    double dv = 4.5;
    std::string sv = "keep";
    char cv[8] = "keep";
    EXPECT_EQ(asynParamUndefined, port.getIntegerParam(i32, &iv));
    EXPECT_EQ(asynParamUndefined, port.getInteger64Param(i64, &lv));
    EXPECT_EQ(asynParamUndefined, port.getDoubleParam(f64, &dv));
    EXPECT_EQ(asynParamUndefined, port.getStringParam(text, sv));
    EXPECT_EQ(asynParamUndefined, port.getStringParam(text, sizeof cv, cv));
    EXPECT_EQ(42, iv);
    EXPECT_EQ(43, lv);
    EXPECT_EQ(4.5, dv);
    EXPECT_EQ("keep", sv);
    EXPECT_STREQ("keep", cv);
}

TEST_F(ParamLibraryTest, WrongTypeAndBadIndex)
{
    int iv = 0;
    double dv = 0;
    // No conversion is done between types, not even between the two integer widths: a 32-bit read
    // of the 64-bit parameter fails as well.
    EXPECT_EQ(asynParamWrongType, port.setIntegerParam(f64, 1));
    EXPECT_EQ(asynParamWrongType, port.setDoubleParam(i32, 1.0));
    EXPECT_EQ(asynParamWrongType, port.setStringParam(i32, "x"));
    EXPECT_EQ(asynParamWrongType, port.getIntegerParam(i64, &iv));
    EXPECT_EQ(asynParamWrongType, port.getDoubleParam(text, &dv));
    // One index lies past the four parameters and one below zero, so both ends of the range are
    // checked.
    EXPECT_EQ(asynParamBadIndex, port.setIntegerParam(99, 1));
    EXPECT_EQ(asynParamBadIndex, port.getIntegerParam(-1, &iv));
}

TEST_F(ParamLibraryTest, StringsRoundTripAndTruncate)
{
    ASSERT_EQ(asynSuccess, port.setStringParam(text, "hello world"));
    std::string sv;
    EXPECT_EQ(asynSuccess, port.getStringParam(text, sv));
    EXPECT_EQ("hello world", sv);
    // Six bytes hold five characters and the terminator, so "hello world" comes back as "hello". A
    // cut string still counts as success.
    char small[6];
    EXPECT_EQ(asynSuccess, port.getStringParam(text, sizeof small, small));
    EXPECT_STREQ("hello", small);
}

TEST_F(ParamLibraryTest, CallbacksCarryOnlyChangedValuesOnce)
{
    auto client = asynParamClient::connect("paramLibraryTest", "I32");
    ASSERT_TRUE(client);
    auto textClient = asynParamClient::connect("paramLibraryTest", "TEXT");
    ASSERT_TRUE(textClient);
    std::vector<int> seen;
    std::vector<std::string> texts;
    // The callbacks keep references to the local vectors, so nothing may be published to these
    // clients once the test body has ended.
    client->subscribeValue([&](const asynParamValue &v) { seen.push_back(v.i32); });
    textClient->subscribeValue([&](const asynParamValue &v) { texts.push_back(v.octet); });

    // The vectors are read below without any wait, so the callbacks must have finished by the time
    // callParamCallbacks returns.
    port.lock();
    port.setIntegerParam(i32, 5); // first value: a change
    port.setStringParam(text, "a");
    port.callParamCallbacks();
    port.callParamCallbacks(); // nothing changed since
    port.setIntegerParam(i32, 5); // same value: no change
    port.callParamCallbacks();
    port.setIntegerParam(i32, 6);
    port.setIntegerParam(i32, 7); // two sets, one publication of the last
    port.setDoubleParam(f64, 1.0); // nobody listens
    port.callParamCallbacks();
    port.unlock();

    EXPECT_EQ((std::vector<int>{5, 7}), seen);
    EXPECT_EQ((std::vector<std::string>{"a"}), texts);

    client.reset(); // the subscription ends with the client
    port.lock();
    port.setIntegerParam(i32, 8);
    port.callParamCallbacks();
    port.unlock();
    // The change to 8 would have been published to a live subscriber; the size stays at the 2
    // entries from before the reset.
    EXPECT_EQ(2u, seen.size());
}

TEST_F(ParamLibraryTest, CallbackThatPublishesAgainDoesNotDisturbTheOthers)
{
    auto first = asynParamClient::connect("paramLibraryTest", "I32");
    auto second = asynParamClient::connect("paramLibraryTest", "I32");
    auto other = asynParamClient::connect("paramLibraryTest", "TEXT");
    ASSERT_TRUE(first && second && other);
    std::vector<std::string> order;
    // This publishes from inside a publication. Only TEXT is still marked as changed then, so the
    // nested call reaches the TEXT client at once, before the outer one goes on to second. I32 is
    // not sent again, which also keeps this callback from calling itself without end.
    first->subscribeValue([&](const asynParamValue &v) {
        order.push_back("first " + std::to_string(v.i32));
        port.setStringParam(text, "set by a callback, long enough to need the heap");
        port.callParamCallbacks();
    });
    // Runs after the nested publication and prints both value and type, so a value overwritten by
    // the text in between would show up here.
    second->subscribeValue([&](const asynParamValue &v) {
        order.push_back("second " + std::to_string(v.i32) + " " + asynParamTypeName(v.type));
    });
    other->subscribeValue([&](const asynParamValue &v) { order.push_back("other " + v.octet); });

    port.lock();
    port.setIntegerParam(i32, 9);
    port.callParamCallbacks();
    port.unlock();
    EXPECT_EQ((std::vector<std::string>{"first 9", "other set by a callback, long enough to need the heap",
                                        "second 9 asynParamInt32"}),
              order);
}

// A client's callback may lead to new parameters (a record connecting to a
// name that the driver's drvUserCreate creates): the publication in progress
// must go on to the remaining clients, and the pointer and choice callbacks too.
TEST_F(ParamLibraryTest, CallbackThatCreatesParametersDoesNotDisturbThePublication)
{
    auto first = asynParamClient::connect("paramLibraryTest", "I32");
    auto second = asynParamClient::connect("paramLibraryTest", "I32");
    ASSERT_TRUE(first && second);
    // Never reset between calls, so the three calls of createMany make NEW0 to NEW191. A repeated
    // name would add no parameter.
    int created = 0;
    // Sixty-four additions to a port that began with four are meant to make a growing table move
    // its entries while a publication is walking through it.
    auto createMany = [&] {
        for (int k = 0; k < 64; ++k) {
            int index;
            port.createParam(("NEW" + std::to_string(created++)).c_str(), asynParamInt32, &index);
        }
    };
    std::vector<std::string> seen;
    first->subscribeValue([&](const asynParamValue &) { seen.push_back("first value"); createMany(); });
    second->subscribeValue([&](const asynParamValue &v) { seen.push_back("second value " + std::to_string(v.i32)); });
    first->subscribeGenericPointer([&](void *) { seen.push_back("first pointer"); createMany(); });
    second->subscribeGenericPointer([&](void *) { seen.push_back("second pointer"); });
    first->subscribeEnum([&](const std::vector<asynEnumChoice> &) { seen.push_back("first choices"); createMany(); });
    second->subscribeEnum([&](const std::vector<asynEnumChoice> &c) {
        seen.push_back("second choices " + std::to_string(c.size()));
    });

    // The choice strings are passed as pointers to non-const char, so the text needs a writable
    // array instead of a literal.
    char a[] = "a";
    char *strings[] = {a};
    int values[] = {0};
    int severities[] = {0};
    port.lock();
    port.setIntegerParam(i32, 4);
    port.callParamCallbacks();
    // Any address would do, since the callbacks ignore it. Pointer and choice callbacks go
    // straight to the subscribers of the index, without a stored value or callParamCallbacks.
    port.doCallbacksGenericPointer(&created, i32, 0);
    port.doCallbacksEnum(strings, values, severities, 1, i32, 0);
    port.unlock();
    EXPECT_EQ((std::vector<std::string>{"first value", "second value 4", "first pointer", "second pointer",
                                        "first choices", "second choices 1"}),
              seen);
}

// Appends the vector's size before the call, so the contents count the runs: 0, then 1, then 2.
// The argument is a bare pointer, so the vector must live until the queued action has run.
void noteRun(void *arg)
{
    auto *seen = static_cast<std::vector<int> *>(arg);
    seen->push_back(static_cast<int>(seen->size()));
}

// The port lock is recursive, which clang's analysis does not model.
void queueUnderNestedLocks(asynPortDriver &port, asynPortDriver &other, std::vector<int> &ran)
    KX_NO_THREAD_SAFETY_ANALYSIS
{
    // Three holds on two locks: port twice, with other in between. They are released in reverse
    // order, so port is the last to go.
    port.lock();
    other.lock();
    port.lock();
    asynAfterPortLocks(noteRun, &ran);
    asynAfterPortLocks(noteRun, &ran);
    // Ends only the inner hold on port; the thread still has other and the first hold on port.
    port.unlock();
    other.unlock();
    // The one entry is from the caller's run without a lock. Here other is already free, so this
    // shows that releasing one port is not enough while another is held.
    EXPECT_EQ(ran.size(), 1u) << "ran while a port lock was still held";
    // The last hold ends here, and both queued actions run before unlock returns, which takes the
    // vector from one entry to three.
    port.unlock();
}

// What waits for the port locks runs when the thread lets the last one go, of
// whichever port, in the order given; with no lock held it runs at once.
TEST_F(ParamLibraryTest, ActionsAfterPortLocksWaitForTheOutermostUnlock)
{
    // A second port brings a second lock, so the test covers holds across ports as well as nested
    // holds on one.
    asynPortDriver other("paramLibraryTestOther", 1, 0, 0, 0, 1, 0, 0);
    std::vector<int> ran;
    asynAfterPortLocks(noteRun, &ran);
    EXPECT_EQ(ran.size(), 1u);
    queueUnderNestedLocks(port, other, ran);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

} // namespace
