// Build tool: makes the example knowledge base into the folder its one argument names,
// replacing what a build before left there. It is made beside the folder first, so a
// failed run leaves no half-made example behind.
#include <QCoreApplication>
#include <QDir>
#include <exception>
#include <iostream>

#include "example_kb.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FOLDER" << std::endl;
        return 2;
    }
    const QString target = QDir::cleanPath(QString::fromLocal8Bit(argv[1]));
    const QString made = target + ".new";
    QDir(made).removeRecursively();
    try {
        // A fixed date: the same sources make the same example.
        noteweald::MakeExampleKnowledgeBase(made, QDateTime(QDate(2026, 1, 5), QTime(9, 0)));
    } catch (const std::exception& e) {
        std::cerr << "The example knowledge base could not be made: " << e.what() << std::endl;
        QDir(made).removeRecursively();
        return 1;
    }
    QDir(target).removeRecursively();
    if (!QDir().rename(made, target)) {
        std::cerr << "Can't move the example knowledge base to " << target.toStdString()
                  << std::endl;
        return 1;
    }
    return 0;
}
