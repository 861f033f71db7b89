// The web engine starts in the test environment (as root without Chromium's sandbox,
// without a GPU, on a real X server), loads a page and runs the page's script: the later
// tests of stored pages and web capture build on this.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

TEST(WebEngine, LoadsAPageAndRunsItsScriptInTheTestEnvironment) {
    QWebEngineView view;
    view.resize(400, 300);
    view.show();
    QSignalSpy loaded(view.page(), &QWebEnginePage::loadFinished);
    view.setHtml(
        "<html><head><title>Probe</title></head><body>"
        "<script>document.title = 'Probe ' + (6 * 7);</script></body></html>");
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(60000));
    EXPECT_TRUE(loaded.first().first().toBool());
    EXPECT_EQ(view.page()->title(), "Probe 42");
}

}  // namespace
