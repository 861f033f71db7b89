/*
 * Raises engine errors and checks what two places then hold: the thrown exception, and the stored
 * error context that the free functions read back. The path under test runs from a noted operating
 * system or socket number, through the raise that takes it up, to the exception and the context
 * filled from the same texts. A number therefore has to be noted before its raise, and the context
 * has to be read before the next raise replaces it. The last two tests use threads: in one each
 * thread must catch its own error, in the other one thread reads the context while another keeps
 * replacing it.
 */
#include "engine_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrim {
namespace {

// Returns a copy of the caught error, so a test can look at it after the handler has ended,
// together with the context the raise left behind.
EOSTRIMEngineError Catch(uint16_t code, const EngineErrorTexts& texts) {
    try {
        RaiseEngineError(code, texts);
    } catch (const EOSTRIMEngineError& e) {
        return e;
    }
    // This records a failure without leaving the function, so a value still has to be returned;
    // code 0 stands in for the missing error.
    ADD_FAILURE() << "RaiseEngineError returned";
    return EOSTRIMEngineError(0);
}

struct MessageCase {
    uint16_t Code;
    EngineErrorTexts Texts;
    // The number to note before the raise; 0 means that none is noted and the error must report 0.
    int OSError;
    // The message alone, without the prefix that what() puts before it.
    const char* Expected;
};

TEST(EngineError, MessagesSubstituteTheirContextInOrder) {
    // Besides plain substitution, the rows cover a message with no place for a context text, which
    // ignores the table name '%s' it is given. The last two rows cover codes that get the general
    // text: 1, and a code that has a name of its own.
    const MessageCase cases[] = {
        {OSTRIM_RECLOCKFAILED,
         {.TableName = "article"},
         0,
         "Record in the table 'article' is in use by another user"},
        {OSTRIM_MAXVALERR,
         {.TableName = "t", .FieldName = "Qty"},
         0,
         "The value for the field 'Qty' in the table 't' is above the maximum allowable value"},
        {OSTRIM_KEYVIOL,
         {.TableName = "t", .IndexName = "ByTitle"},
         0,
         "Duplicate key found in the index 'ByTitle' of the table 't'"},
        {OSTRIM_INVALIDIDXDESC,
         {.TableName = "t", .FieldName = "7", .IndexName = "ix"},
         0,
         "Invalid field number '7' specified in the index 'ix' for the table 't'"},
        {OSTRIM_OSUNKNOWN,
         {.TableName = "x"},
         87,
         "An unknown operating system error 87 occurred with the table 'x'"},
        {OSTRIM_REMOTENOTAUTH,
         {.RemoteName = "srv", .UserName = "ann", .DatabaseName = "kb"},
         0,
         "The user 'ann' is not authorized to perform this operation with the database 'kb' "
         "on the database server at 'srv'"},
        {OSTRIM_INVALIDFILTER,
         {.TableName = "t", .Message = "bad token"},
         0,
         "Filter error for the table 't' - bad token"},
        {OSTRIM_REMOTEUNKNOWN,
         {.RemoteName = "h", .Message = "boom"},
         0,
         "An unknown error ('boom') occurred with the connection to the database server at "
         "'h', please check the server log"},
        {OSTRIM_NOTINITIALIZED, {.TableName = "%s"}, 0, "The database engine is not initialized"},
        {OSTRIM_OSENOMEM,
         {},
         0,
         "There is insufficient operating system memory available for the current operation"},
        {OSTRIM_REMOTEINVUSER, {.RemoteName = "h"}, 0, "The user name is either invalid or blank"},
        {1, {.TableName = "t"}, 0, "An unknown error occurred"},
        {OSTRIM_REMOTECALLBACK, {}, 0, "An unknown error occurred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        // The raise takes up the noted number, so this must come first. The row that notes 87 is
        // followed by rows expecting 0, which also shows that a number doesn't leak into later
        // errors.
        if (c.OSError) NoteOSError(c.OSError);
        EOSTRIMEngineError e = Catch(c.Code, c.Texts);
        EXPECT_EQ(e.ErrorCode(), c.Code);
        // Only the code is passed; the names come from the context that the raise in Catch has
        // just stored.
        EXPECT_EQ(GetEngineErrorMessage(c.Code), c.Expected);
        EXPECT_EQ(std::string(e.what()),
                  "OSTRIM Engine Error # " + std::to_string(c.Code) + " " + c.Expected);
        EXPECT_EQ(e.OSErrorCode(), c.OSError);
    }
}

TEST(EngineError, ContextTextsAreDataNeverAFormat) {
    // If the name were ever used as a format, its percent signs would be read as conversions and
    // the text would not come back unchanged.
    EOSTRIMEngineError e = Catch(OSTRIM_OSENOENT, {.TableName = "a%s%n%d"});
    EXPECT_STREQ(e.what(), "OSTRIM Engine Error # 11010 Table 'a%s%n%d' does not exist");
}

TEST(EngineError, TextsAreShortStringsAndMessagesAreCut) {
    // Longer than the 255 characters a context text keeps, so the exception and the stored item
    // must both show the cut.
    const std::string longName(300, 'n');
    EOSTRIMEngineError e = Catch(OSTRIM_EOF, {.TableName = longName});
    EXPECT_EQ(e.TableName().size(), 255u);
    EXPECT_EQ(GetErrorContextItem(ItemTableName).size(), 255u);
    // The message has a limit of its own, 254, one less than that of a single text.
    EXPECT_EQ(GetEngineErrorMessage(OSTRIM_EOF).size(), 254u);
}

TEST(EngineError, ContextItems) {
    NoteOSError(13);
    NoteSocketError(-5);
    Catch(OSTRIM_REMOTECOMMLOST, {.RemoteName = "srv",
                                  .UserName = "u",
                                  .DatabaseName = "d",
                                  .TableName = "t",
                                  .FieldName = "f",
                                  .IndexName = "i",
                                  .Message = "m"});
    // The order is that of the item numbers, 0 to 8; the two noted numbers come last and are read
    // as decimal text.
    const char* expected[] = {"srv", "u", "d", "t", "f", "i", "m", "13", "-5"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(GetErrorContextItem(i), expected[i]) << i;
    // Numbers on either side of the range 0 to 8 give an empty text, not an error.
    EXPECT_EQ(GetErrorContextItem(9), "");
    EXPECT_EQ(GetErrorContextItem(-1), "");
    EXPECT_EQ(GetLastEngineErrorCode(), OSTRIM_REMOTECOMMLOST);

    // The noted numbers belong to one raise only.
    Catch(OSTRIM_EOF, {.TableName = "t"});
    EXPECT_EQ(GetErrorContextItem(ItemOSErrorCode), "0");
    EXPECT_EQ(GetErrorContextItem(ItemSocketErrorCode), "0");

    ClearErrorContext();
    EXPECT_EQ(GetLastEngineErrorCode(), 0);
    EXPECT_EQ(GetErrorContextItem(ItemTableName), "");
    // Fills the context without throwing. The texts follow the item order, so the fourth one,
    // 'tt', is the table name that the message below picks up.
    StoreErrorContext(9218, 5, 6, "r", "", "", "tt", "", "", "");
    EXPECT_EQ(GetLastEngineErrorCode(), 9218);
    EXPECT_EQ(GetEngineErrorMessage(9218), "Error writing to the table 'tt'");
}

TEST(EngineError, Names) {
    EXPECT_EQ(GetErrorCodeName(0), "OSTRIM_NONE");
    EXPECT_EQ(GetErrorCodeName(11284), "OSTRIM_REMOTECALLBACK");
    EXPECT_EQ(GetErrorCodeName(10258), "OSTRIM_RECLOCKFAILED");
    EXPECT_EQ(GetErrorCodeName(15878), "OSTRIM_CANNOTLOADLDDRV");
    EXPECT_EQ(GetErrorCodeName(2), "");
    EXPECT_EQ(GetRequestCodeName(0), "REQUEST_RECONNECT");
    EXPECT_EQ(GetRequestCodeName(116), "REQUEST_EXPORTTABLE");
    EXPECT_EQ(GetRequestCodeName(120), "REQUEST_TEXTINDEXPARAMS");
    EXPECT_EQ(GetRequestCodeName(138), "REQUEST_DELETERECORDBLOCK");
    EXPECT_EQ(GetRequestCodeName(139), "REQUEST_GETINDEXDESCRIPTORS");
    // 117 to 119 are a gap between named codes, and 140 lies just past the last name checked
    // above; neither may yield a neighbour's name.
    for (int c : {117, 118, 119, 140, -1, 1000}) EXPECT_EQ(GetRequestCodeName(c), "") << c;
}

TEST(EngineError, ForeignExceptionsAreUnknownOSErrors) {
    EXPECT_EQ(GetEngineErrorCode(std::runtime_error("x")), OSTRIM_OSUNKNOWN);
    // An int is not derived from std::exception, so a handler for that type alone would miss it.
    EXPECT_EQ(GetEngineErrorCode(std::make_exception_ptr(42)), OSTRIM_OSUNKNOWN);
    // A null pointer holds no exception at all and still has to give a code.
    EXPECT_EQ(GetEngineErrorCode(std::exception_ptr()), OSTRIM_OSUNKNOWN);
    try {
        RaiseEngineError(OSTRIM_TABLEOPEN, {.TableName = "t"});
    } catch (...) {
        // Inside the handler this is the engine error itself; outside it current_exception() would
        // be null and give the unknown code.
        EXPECT_EQ(GetEngineErrorCode(std::current_exception()), OSTRIM_TABLEOPEN);
    }
    EXPECT_EQ(GetEngineErrorCode(Catch(OSTRIM_BOF, {})), OSTRIM_BOF);
}

TEST(EngineError, EachThreadGetsItsOwnError) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    const uint16_t codes[kThreads] = {8705, 8706, 8708, 8709, 8710, 9729, 10258, 11047};
    // Counts mismatches over all 8 x 2000 raises, so that one check after the joins covers them.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            const std::string table = "table" + std::to_string(t);
            const std::string index = "index" + std::to_string(t);
            for (int r = 0; r < kRounds; ++r) {
                // Differs for each thread and is never 0, so a lost number shows up as well as
                // another thread's.
                NoteOSError(t + 1);
                try {
                    RaiseEngineError(codes[t], {.TableName = table, .IndexName = index});
                } catch (const EOSTRIMEngineError& e) {
                    const std::string what = e.what();
                    if (e.ErrorCode() != codes[t] || e.TableName() != table ||
                        e.IndexName() != index || e.OSErrorCode() != t + 1 ||
                        what.find(table) == std::string::npos)
                        ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Another thread raises all the while; every read of the context sees one whole error. The
// texts change length from one raise to the next, so a read without the lock meets a text
// being rewritten (the thread sanitizer reports the race itself).
TEST(EngineError, ReadsOfTheContextSeeOneWholeErrorWhileAnotherThreadRaises) {
    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    std::thread raiser([&] {
        for (int r = 0; !stop.load(); ++r) {
            // Both names end in the same n, which is what lets a reader recognise a mixed error.
            // For r = 8 it is "8" and nine x; at most it has 3 + 54 characters, so the message
            // stays below its limit and is never cut.
            const std::string n = std::to_string(r % 1000) + std::string(r % 7 * 9, 'x');
            try {
                RaiseEngineError(OSTRIM_KEYVIOL, {.TableName = "t" + n, .IndexName = "i" + n});
            } catch (const EOSTRIMEngineError&) {
            }
            // Counted after the raise, so once the main thread sees a value other than 0 the
            // context holds a duplicate key error.
            ++raised;
        }
    });
    while (raised.load() == 0) std::this_thread::yield();

    int wrong = 0;
    // The fixed parts take in the leading letters 'i' and 't', so what is left of the message on
    // each side of the middle is n, and the two must be equal.
    const std::string before = "Duplicate key found in the index 'i";
    const std::string middle = "' of the table 't";
    for (int i = 0; i < 10000; ++i) {
        const std::string message = GetEngineErrorMessage(OSTRIM_KEYVIOL);
        const size_t split = message.find(middle);
        if (message.compare(0, before.size(), before) != 0 || split == std::string::npos ||
            message.back() != '\'' ||
            message.substr(before.size(), split - before.size()) !=
                message.substr(split + middle.size(), message.size() - 1 - split - middle.size()))
            ++wrong;

        // Three separate calls would otherwise be free to see three different raises; holding the
        // lock across them makes them one reading.
        EnterErrorLock();
        const std::string table = GetErrorContextItem(ItemTableName);
        const std::string index = GetErrorContextItem(ItemIndexName);
        const uint16_t code = GetLastEngineErrorCode();
        LeaveErrorLock();
        // The empty checks come first because substr(1) throws on an empty string. Dropping the
        // first letter leaves n in both names.
        if (code != OSTRIM_KEYVIOL || table.empty() || index.empty() ||
            table.substr(1) != index.substr(1))
            ++wrong;
    }
    // Must be set before the join, or the raising loop would never end.
    stop = true;
    raiser.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ostrim
