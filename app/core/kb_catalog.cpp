/*
 * Turns the program's catalog into the callbacks that opening a knowledge base works with.
 * CatalogAccessOf wires them up; the longest, FindServer, finds a row of the server table, copies
 * it into a connection setup and settles the password last. An empty result means that there was
 * no such entry, no UI to ask, or no answer.
 */
#include "kb_catalog.h"

#include "app_dm.h"
#include "app_services.h"
#include "fields.h"
#include "table_text.h"
#include "ui_port.h"

namespace noteweald {

namespace {

QString Text(const ostrim::TDataSet& table, const char* name) {
    const ostrim::TField& field = table.FieldByName(name);
    return field.IsNull() ? QString() : FromTableText(field.AsString());
}

std::optional<TServerEntry> FindServer(Tdm& catalog, const QString& id) {
    ostrim::TOSTRIMTable& servers = catalog.tDBManagerCS;
    if (!servers.Active()) servers.Open();
    // An empty ID takes the row the table stands on, if there is one; a given ID must be a whole
    // number that the table holds.
    if (!id.isEmpty()) {
        bool ok = false;
        const int number = id.toInt(&ok);
        if (!ok || !servers.Locate("ID", {ostrim::TVariant::Integer(number)}, 0))
            return std::nullopt;
    } else if (servers.IsEmpty()) {
        return std::nullopt;
    }
    TServerEntry entry;
    entry.ID = QString::number(servers.FieldByName("ID").AsInteger());
    entry.Title = Text(servers, "Title");
    TRemoteSetup& s = entry.Setup;
    // Zero is LAN, and every other number is Internet.
    s.RemoteType =
        servers.FieldByName("RemoteType").AsInteger() == 0 ? ostrim::rtLAN : ostrim::rtInternet;
    s.HostName = Text(servers, "HostName");
    s.IPAddress = Text(servers, "IPAddress");
    s.UserName = Text(servers, "Username");
    s.DBName = Text(servers, "DBName");
    s.Port = servers.FieldByName("Port").AsInteger();
    // A null flag counts as off.
    s.RemoteTrace = !servers.FieldByName("RemoteTrace").IsNull() &&
                    servers.FieldByName("RemoteTrace").AsBoolean();
    s.GridMode =
        !servers.FieldByName("GridMode").IsNull() && servers.FieldByName("GridMode").AsBoolean();
    if (const std::optional<QString> kept = catalog.ServerPassword()) {
        s.Password = *kept;
    } else {
        UiPort* ui = Services().Ui;
        QString typed;
        // The row has been read by now, but without a password the whole entry is dropped.
        if (!ui || !ui->InputQuery(entry.Title, "Password:", typed, true)) return std::nullopt;
        s.Password = typed;
    }
    return entry;
}

}  // namespace

TCatalogAccess CatalogAccessOf(Tdm& catalog) {
    // The callbacks hold the catalog by reference, so it has to outlive the returned value.
    TCatalogAccess access;
    access.Database = &catalog.dbDM;
    access.FindServer = [&catalog](const QString& id) { return FindServer(catalog, id); };
    access.AddKnowledgeBaseToList = [&catalog](const QString& file) {
        catalog.AddKnowledgeBaseToList(file);
    };
    access.ChooseKnowledgeBase = [&catalog]() -> std::optional<QString> {
        UiPort* ui = Services().Ui;
        if (!ui) return std::nullopt;
        const QStringList chosen = ui->ChooseOpenFiles(catalog.Dialog("odDB"));
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.front();
    };
    // Read at each call, so it gives the filter the dialog setup holds at that moment.
    access.OpenFilterIndex = [&catalog] { return catalog.Dialog("odDB").FilterIndex; };
    return access;
}

}  // namespace noteweald
