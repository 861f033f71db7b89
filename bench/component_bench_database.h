// A session and a database component over private folders of their own, for the dataset
// layer's benchmarks.
#pragma once

#include <string>

#include "file_test_support.h"
#include "ostrim_database.h"
#include "ostrim_session.h"

namespace ostrim::bench {

struct TBenchDatabase {
    TBenchDatabase(const std::string& sessionName, const std::string& databaseName) {
        session.SetSessionName(sessionName);
        session.SetPrivateDir(privateFolder.Path());
        db = &TComponent::Make<TOSTRIMDatabase>(session);
        db->SetDatabaseName(databaseName);
        db->SetDirectory(dataFolder.Path());
        db->Open();
    }
    testkit::TTestFolder privateFolder, dataFolder;
    TOSTRIMSession session{nullptr};
    TOSTRIMDatabase* db = nullptr;
};

}  // namespace ostrim::bench
