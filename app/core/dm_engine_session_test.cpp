// The session's table passwords and trace log.
#include <gtest/gtest.h>

#include <QDir>

#include "data_cursor.h"
#include "dm_engine.h"
#include "dm_engine_fixture.h"
#include "engine_error.h"
#include "kb_schema.h"
#include "language_string_list.h"

namespace noteweald {
namespace {

using testing::FullRights;
using testing::TEngineUnderTest;

class DmEngineSession : public testing::DmEngineTest {
  protected:
    // A knowledge base whose table was made under another password than the first.
    void MakeWithTablePassword(const char* table, const std::string& password) {
        QDir().mkpath(Folder());
        {
            // The inner block ends the maker's session before the remaining tables are created, so
            // its database and exclusive hold on the table are gone by then.
            ostrim::TOSTRIMSession maker(nullptr);
            maker.SetSessionName("Maker");
            auto& db = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(maker);
            db.SetDatabaseName("Made");
            db.SetDirectory(Folder().toStdString());
            db.Open();
            ostrim::TSessionLockGuard lock(maker);
            maker.GetEngineSession();
            const ostrim::TLanguageStringList stopWords = KbStopWordList();
            ostrim::TCreateTableRequest request =
                KbCreateRequest(*FindKbTable(table), password, stopWords);
            ostrim::TDataCursor creator(*db.Handle());
            creator.SetTableName(table);
            creator.SetExclusive(true);
            creator.CreateTable(request);
        }
        // Fills in the other tables. The tests depend on this step leaving the table made above,
        // with its own password, as it is.
        CreateKnowledgeBaseTables(Folder(), clock.Now());
    }
    // The module's password handler, counted.
    static void CountPasswordRequests(TdmEngine& e, int& asked) {
        // Copies the engine's handler before replacing it, so the wrapper counts a request and
        // passes it to the original instead of calling itself.
        const auto handler = e.sMain->OnPassword;
        e.sMain->OnPassword = [&asked, handler](ostrim::TOSTRIMSession& s, bool& go) {
            ++asked;
            handler(s, go);
        };
    }
};

TEST_F(DmEngineSession, ATableUnderTheSecondPasswordOpens) {
    MakeWithTablePassword("bookmark", SecondTablePassword());
    TEngineUnderTest t(FullRights(10072));
    int asked = 0;
    // Has to come before ConnectLocal, as the request happens while the tables open. One request
    // is enough: the handler then supplies the second password.
    CountPasswordRequests(t.engine, asked);
    t.ConnectLocal(Folder());
    EXPECT_TRUE(t.engine.tBookmark->Active());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DmEngineSession, ATableUnderAThirdPasswordFailsAtOnce) {
    MakeWithTablePassword("product", "third password");
    TEngineUnderTest t(FullRights(10072));
    int asked = 0;
    CountPasswordRequests(t.engine, asked);
    // Connects by hand instead of through ConnectLocal, so that the failure falls on
    // tProduct->Open() alone and can be caught there.
    t.engine.sMain->AddPassword(FirstTablePassword());
    t.engine.DBMain->SetDirectory(Folder().toStdString());
    t.engine.DBMain->Open();
    try {
        t.engine.tProduct->Open();
        FAIL() << "opened";
    } catch (const ostrim::EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), ostrim::OSTRIM_NOTSUFFTABLERIGHTS);
    }
    // Once with nothing added yet, once more when the second password is no help.
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(t.engine.tProduct->Active());
    // The refused table does not spoil the session: one under the first password still opens.
    t.engine.tCategory->Open();
    EXPECT_TRUE(t.engine.tCategory->Active());
}

TEST_F(DmEngineSession, TheRemoteTraceGoesToTheServersLogInTheStateFolder) {
    TdmEngine e;
    e.RemoteTraceTitle = "Office: main/2";
    // Calls the handler directly, so no server is needed. The colon and the slash of the title
    // each become an underscore in the file name while the space stays, and the second call adds
    // to the log rather than replacing it.
    e.sMainRemoteTrace(*e.sMain, "REQUEST_OPENDATADIR");
    e.sMainRemoteTrace(*e.sMain, "REPLY 0");
    const QByteArray log = ReadFile(Services().Paths.State + "RemoteTrace_Office_ main_2.log");
    EXPECT_TRUE(log.contains("> REQUEST_OPENDATADIR\r\n")) << log.constData();
    EXPECT_TRUE(log.contains("> REPLY 0\r\n")) << log.constData();
}

}  // namespace
}  // namespace noteweald
