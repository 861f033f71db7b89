/*
 * Runs Install against a catalog in a temporary data folder and reads the list table back to see
 * what was added. The fixture creates the example file first, since Install raises an error
 * without it. The tests cover a repeated install, other spellings of the same folder, quotes in
 * the path and a missing example.
 */
#include "program_modes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <stdexcept>

#include "app_dm.h"
#include "app_test_support.h"
#include "example_kb.h"
#include "fields.h"

namespace noteweald {
namespace {

struct TListed {
    QString Path;
    bool StartUp;
    QString FileName;
    bool operator==(const TListed&) const = default;
};

// The catalog in the harness's data folder; the install data folder holds an example
// knowledge-base file (what Install looks for) unless a test takes it away.
class InstallMode : public testing::TAppTest {
  protected:
    InstallMode() { WriteFile(Example() + kExampleFileName, "2026-01-05 09:00:00\r\n"); }
    QString Example() const { return Services().Paths.InstallData + "Example/"; }
    std::vector<TListed> Listed(Tdm& catalog) {
        std::vector<TListed> rows;
        ostrim::TOSTRIMTable& t = catalog.tDBManagerLocal;
        // Install inserts through a query of its own, so the table is reopened to read the rows
        // afresh.
        t.Close();
        t.Open();
        for (t.First(); !t.Eof(); t.Next()) {
            rows.push_back({QString::fromStdString(t.FieldByName("Path").AsString()),
                            t.FieldByName("StartUp").AsBoolean(),
                            QString::fromStdString(t.FieldByName("FileName").AsString())});
        }
        return rows;
    }
};

TEST_F(InstallMode, ListsTheExampleOnceToBeOpenedAtStartUp) {
    Tdm catalog;
    EXPECT_TRUE(Install(catalog));
    // The second call finds the row of the first and returns false, which leaves one row in the
    // list.
    EXPECT_FALSE(Install(catalog));
    const std::vector<TListed> expected = {{Example(), true, "demo.nwq"}};
    EXPECT_EQ(Listed(catalog), expected);
}

TEST_F(InstallMode, AFolderListedUnderAnotherSpellingIsNotListedAgain) {
    Tdm catalog;
    // cleanPath takes off the trailing slash of the link's target. Both spellings below then
    // resolve to the example's real folder, though their texts differ.
    QFile::link(QDir::cleanPath(Example()), root.path() + "/linked");
    for (const QString& spelling : {root.path() + "/linked/", Example() + "./"}) {
        SCOPED_TRACE(spelling.toStdString());
        catalog.AddKnowledgeBaseToList(spelling + kExampleFileName);
        EXPECT_FALSE(Install(catalog));
        EXPECT_EQ(Listed(catalog).size(), 1u);
        catalog.tDBManagerLocal.First();
        ui.MessageAnswers.push_back({mrYes, false});
        // Deleting the row lets the next spelling start from an empty list, so the expected count
        // of 1 holds for each round by itself.
        catalog.tDBManagerLocal.Delete();
    }
}

TEST_F(InstallMode, AFolderWithQuotesReachesTheCatalogAsItIs) {
    TAppServices s = Services();
    s.Paths.InstallData = root.path() + "/it\"s 'here'/noteweald/";
    // The scope must be in place before Example() is called, because Example() reads the folder
    // from Services() each time.
    TServicesScope scope(s);
    WriteFile(Example() + kExampleFileName, "x\r\n");
    Tdm catalog;
    EXPECT_TRUE(Install(catalog));
    const std::vector<TListed> expected = {{Example(), true, "demo.nwq"}};
    EXPECT_EQ(Listed(catalog), expected);
}

TEST_F(InstallMode, WithoutTheExampleNothingIsListedAndTheReasonIsRaised) {
    QFile::remove(Example() + kExampleFileName);
    Tdm catalog;
    try {
        Install(catalog);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The message has to name the missing file, which is why the exception is caught here and
        // not just expected.
        EXPECT_NE(std::string(e.what()).find("demo.nwq"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Listed(catalog).empty());
}

}  // namespace
}  // namespace noteweald
