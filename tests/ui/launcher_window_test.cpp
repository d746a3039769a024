// TLauncherWindow rendered offscreen with a backend whose fields the test
// sets: the bar's fill and figure, the status lines and their colour, the
// buttons per phase, the layout shift of a two-line status, the background
// and its fallback.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QAction>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QThread>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/backend/backend.h"
#include "platform/disk.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/offscreen_application.h"
#include "tests/ui/ui_test_support.h"
#include "ui/launcher_window.h"
#include "ui/skin.h"
#include "ui/skin_button.h"

namespace {

using ui_test::At;

const QColor TEXT_COLOUR(192, 192, 192);
const QColor ERROR_COLOUR(240, 72, 72);

const QString ONE_LINE = QStringLiteral("Brevarn is up to date.");
// Far more than two lines of 588 pixels.
const QString THREE_LINES = QStringLiteral(
    "The update could not be downloaded: no connection to https://updates.example/launcher/ "
    "because every one of the many attempts made over the last several minutes ended before "
    "the server had answered, and so the launcher gives up for now and waits for the player "
    "to press Retry once the network is back again after whatever kept it away");

int LineHeight() {
    EnsureOffscreenApplication();
    return QFontMetrics(ui::SkinFont(11)).height();
}

// A backend that never runs: the test writes its fields.
struct TScene {
    TScene(int phase, double progress, const QString& status) {
        EnsureOffscreenApplication();
        launcher::TLaunchOptions options;
        options.dir = L"/nonexistent";
        backend = std::make_unique<TBackend>(options);
        backend->phase = phase;
        backend->progress = progress;
        backend->status = status;
        window = std::make_unique<TLauncherWindow>(backend.get());
    }
    TVexilButton* button(const char* caption) const {
        for (TVexilButton* b : window->findChildren<TVexilButton*>()) {
            if (b->text() == QString::fromUtf8(caption)) {
                return b;
            }
        }
        return nullptr;
    }
    QImage render() { return ui_test::Render(*window); }

    std::unique_ptr<TBackend> backend;
    std::unique_ptr<TLauncherWindow> window;
};

// Where the percent figure (with its outline) may put ink: everything that
// drawing the figure's five passes onto white leaves non-white.
std::vector<bool> FigureMask(const QRect& bar, const QString& figure) {
    QImage mask(640, 400, QImage::Format_RGB32);
    mask.fill(Qt::white);
    QPainter painter(&mask);
    painter.setFont(ui::SkinFont(10));
    painter.setPen(Qt::black);
    for (const QPoint offset : {QPoint(0, 1), QPoint(0, -1), QPoint(1, 0), QPoint(-1, 0), QPoint(0, 0)}) {
        painter.drawText(bar.translated(offset), Qt::AlignHCenter | Qt::AlignVCenter, figure);
    }
    painter.end();
    std::vector<bool> inked(640 * 400);
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 640; ++x) {
            inked[y * 640 + x] = mask.pixel(x, y) != qRgb(255, 255, 255);
        }
    }
    return inked;
}

// The pixels that the figure's last pass covers completely: exactly these
// show the text colour in the window.
std::vector<QPoint> FigureCore(const QRect& bar, const QString& figure) {
    QImage text(640, 400, QImage::Format_ARGB32_Premultiplied);
    text.fill(Qt::transparent);
    QPainter painter(&text);
    painter.setFont(ui::SkinFont(10));
    painter.setPen(TEXT_COLOUR);
    painter.drawText(bar, Qt::AlignHCenter | Qt::AlignVCenter, figure);
    painter.end();
    std::vector<QPoint> core;
    for (int y = bar.top(); y <= bar.bottom(); ++y) {
        for (int x = bar.left(); x <= bar.right(); ++x) {
            if (qAlpha(text.pixel(x, y)) == 255) {
                core.push_back(QPoint(x, y));
            }
        }
    }
    return core;
}

bool IsOrange(const QColor& c) {
    return c.red() > 140 && c.red() > c.green() + 40 && c.green() > c.blue();
}
bool IsGreen(const QColor& c) {
    return c.green() > c.red() + 30 && c.green() > c.blue() + 30;
}
bool IsBackdrop(const QColor& c) {
    const int high = std::max({c.red(), c.green(), c.blue()});
    const int low = std::min({c.red(), c.green(), c.blue()});
    return high < 80 && high - low < 10;
}

struct TBarCase {
    double progress;
    int filled;          // pixels of the 586 inside the bar
    bool green;          // fill colour
    const char* figure;  // percent text
};

TEST(LauncherWindow, ProgressBarFillAndFigure) {
    const TBarCase cases[] = {
        {0.0, 0, false, "0%"},     {0.5, 293, false, "50%"},   {0.999, 585, false, "99%"},
        {1.0, 586, true, "100%"},  {1.4, 586, true, "140%"},   {-0.2, 0, false, "-20%"},
        {0.0051, 3, false, "1%"},  {0.0009, 1, false, "0%"},
        // Short of complete, the bar is never full and the figure never 100 %.
        {0.99999, 585, false, "99%"}, {0.995, 583, false, "99%"},
    };
    const int lineHeight = LineHeight();
    const QImage sunken = ui::SkinPixmap("1pixel-down-frame.png").toImage();
    for (const TBarCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "progress " << c.progress);
        TScene scene(TBackend::Running, c.progress, ONE_LINE);
        const QImage image = scene.render();
        const QRect bar(26, 309 + lineHeight, 588, 14);
        const QRect inside = bar.adjusted(1, 1, -1, -1);
        const std::vector<bool> figure = FigureMask(bar, QString::fromUtf8(c.figure));

        int wrong = 0;
        int checkedAtEdge = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                if (figure[y * 640 + x]) {
                    continue;
                }
                const QColor colour = At(image, x, y);
                const bool fill = x < inside.left() + c.filled;
                const bool ok = fill ? (c.green ? IsGreen(colour) : IsOrange(colour)) : IsBackdrop(colour);
                if (!ok && wrong++ < 3) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << colour.name().toStdString();
                }
                const int edge = inside.left() + c.filled;
                checkedAtEdge += (x == edge - 1 || x == edge) ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(checkedAtEdge, 0) << "the figure hides the fill's edge";
        // Nothing spills over the bar's sunken frame on either side.
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            EXPECT_EQ(At(image, bar.left(), y), QColor(sunken.pixel(0, 48))) << "left edge, row " << y;
            EXPECT_EQ(At(image, bar.right(), y), QColor(sunken.pixel(95, 48))) << "right edge, row " << y;
        }

        // The figure: its fully covered pixels, and only those, in the text
        // colour, with a black outline around them.
        const std::vector<QPoint> core = FigureCore(bar, QString::fromUtf8(c.figure));
        ASSERT_FALSE(core.empty());
        for (const QPoint& p : core) {
            ASSERT_EQ(At(image, p.x(), p.y()), TEXT_COLOUR) << p.x() << "," << p.y();
        }
        EXPECT_EQ(ui_test::CountColour(image, bar, TEXT_COLOUR), int(core.size()));
        int outline = 0;
        for (int y = bar.top(); y <= bar.bottom(); ++y) {
            for (int x = bar.left(); x <= bar.right(); ++x) {
                outline += At(image, x, y).lightness() < 14 ? 1 : 0;
            }
        }
        EXPECT_GT(outline, int(core.size()) / 2);
    }
}

struct TPhaseCase {
    int phase;
    bool retry;
    bool play;
    const char* pause;  // the Pause button's caption, or null when it is hidden
};

TEST(LauncherWindow, ButtonsAndStatusColourFollowThePhase) {
    const TPhaseCase cases[] = {
        {TBackend::Running, false, false, "Pause"}, {TBackend::Ready, false, true, nullptr},
        {TBackend::Offline, false, true, nullptr},  {TBackend::Failed, true, false, nullptr},
        {TBackend::Paused, false, false, "Resume"},
    };
    EnsureOffscreenApplication();
    const QImage up = ui::SkinPixmap("button-grey-up.png").toImage();
    const int top = 333 + LineHeight();
    const QRect status(26, 299, 588, LineHeight());
    for (const TPhaseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase);
        TScene scene(c.phase, 0.5, ONE_LINE);
        TVexilButton* retry = scene.button("Retry");
        TVexilButton* quit = scene.button("Quit");
        TVexilButton* play = scene.button("Play");
        ASSERT_TRUE(retry && quit && play);
        EXPECT_EQ(play->geometry(), QRect(494, top, 120, 20));
        EXPECT_EQ(quit->geometry(), QRect(402, top, 86, 20));
        EXPECT_EQ(retry->isHidden(), !c.retry);
        if (c.retry) {
            EXPECT_EQ(retry->geometry(), QRect(310, top, 86, 20));
        }
        EXPECT_EQ(play->isEnabled(), c.play);
        EXPECT_TRUE(quit->isEnabled());
        EXPECT_FALSE(quit->isHidden());
        TVexilButton* pause = scene.button(c.pause ? c.pause : "Pause");
        ASSERT_TRUE(pause);
        EXPECT_EQ(pause->isHidden(), c.pause == nullptr);
        if (c.pause) {
            EXPECT_EQ(pause->geometry(), QRect(310, top, 86, 20));
            EXPECT_TRUE(pause->isEnabled());
        }
        for (TVexilButton* b : {retry, quit, play}) {
            EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
        }

        const QImage image = scene.render();
        const QColor border(up.pixel(0, 0));
        const QColor dimmedBorder = ui_test::Blend(border, 0.6, At(image, 310, top - 2));
        EXPECT_EQ(At(image, 402, top), border);  // Quit, enabled
        EXPECT_EQ(At(image, 494, top) == border, c.play);
        // Retry's place holds Retry in Failed, Pause (or Resume) while a
        // run goes or is paused, and nothing otherwise.
        EXPECT_EQ(At(image, 310, top) == border, c.retry || c.pause);

        const bool failed = c.phase == TBackend::Failed;
        EXPECT_EQ(ui_test::CountColour(image, status, ERROR_COLOUR) > 0, failed);
        EXPECT_EQ(ui_test::CountColour(image, status, TEXT_COLOUR) > 0, !failed);
        (void)dimmedBorder;
    }
}

// A list the launcher cannot trust leaves a complete install where offline
// would: Play enabled, no Retry, and the whole text in the status colour
// (two lines, nothing cut off).
TEST(LauncherWindow, AnUntrustedListKeepsPlayAndShowsItsWholeText) {
    const QString text = QStringLiteral(
        "The game data list is not signed by Brevarn, so nothing was updated. The installed game can still be "
        "played.");
    TScene scene(TBackend::Offline, 1.0, text);
    EXPECT_TRUE(scene.button("Play")->isEnabled());
    EXPECT_TRUE(scene.button("Retry")->isHidden());
    // Where the third line would start: the Play button sits below two lines.
    EXPECT_EQ(scene.button("Play")->y(), 333 + 2 * LineHeight());
    // Broken at words into lines of the window's width, the text needs no third.
    QTextLayout layout(text, ui::SkinFont(11));
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    int count = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(588);
        ++count;
    }
    layout.endLayout();
    EXPECT_EQ(count, 2);
    const QImage image = scene.render();
    const QRect lines(26, 299, 588, 2 * LineHeight());
    EXPECT_EQ(ui_test::CountColour(image, lines, ERROR_COLOUR), 0);
    EXPECT_GT(ui_test::CountColour(image, lines, TEXT_COLOUR), 0);
}

// The window follows the backend's changed() and its Play button reaches
// the backend: Play with no game program in the install folder fails, the
// backend turns Failed and the window shows Retry and disables Play.
TEST(LauncherWindow, ButtonsAndChangesReachTheBackend) {
    TScene scene(TBackend::Running, 0.0, ONE_LINE);
    TVexilButton* retry = scene.button("Retry");
    TVexilButton* play = scene.button("Play");
    ASSERT_TRUE(retry && play);
    EXPECT_FALSE(play->isEnabled());

    scene.backend->phase = TBackend::Ready;
    emit scene.backend->changed();
    EXPECT_TRUE(play->isEnabled());
    EXPECT_TRUE(retry->isHidden());

    play->click();
    EXPECT_EQ(scene.backend->phase, TBackend::Failed);
    EXPECT_EQ(scene.backend->status, QStringLiteral("Brevarn could not be started."));
    EXPECT_FALSE(retry->isHidden());
    EXPECT_EQ(retry->pos(), QPoint(310, 333 + LineHeight()));
    EXPECT_FALSE(play->isEnabled());
}

// A refused install folder: the refusal in red, Quit alone to press; Retry
// stays hidden and would do nothing (no run may start on such a folder).
TEST(LauncherWindow, RefusedFolderOffersOnlyQuit) {
    TScene scene(TBackend::Running, 0.0, ONE_LINE);
    TVexilButton* retry = scene.button("Retry");
    TVexilButton* quit = scene.button("Quit");
    TVexilButton* play = scene.button("Play");
    ASSERT_TRUE(retry && quit && play);
    scene.backend->refuse(QStringLiteral("/x holds files that are not Brevarn's."));
    EXPECT_EQ(scene.backend->phase, TBackend::Failed);
    EXPECT_TRUE(retry->isHidden());
    EXPECT_FALSE(play->isEnabled());
    EXPECT_TRUE(quit->isEnabled() && !quit->isHidden());
    scene.backend->retry();
    EXPECT_EQ(scene.backend->phase, TBackend::Failed);
    const QImage image = scene.render();
    EXPECT_GT(ui_test::CountColour(image, QRect(26, 299, 588, LineHeight()), ERROR_COLOUR), 0);
}

// The run ends on its own thread; its end arrives as a queued call. Waits
// for it (30 s at most).
void WaitForTheRunsEnd(const TBackend& backend) {
    QElapsedTimer waited;
    waited.start();
    while (backend.phase == TBackend::Running && waited.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

// Repair has no button: a right click anywhere opens a menu whose one entry
// starts a repairing run in every phase but Running.
TEST(LauncherWindow, TheRightClickMenuRepairsOutsideARun) {
    const struct {
        int phase;
        bool enabled;
    } cases[] = {{TBackend::Running, false}, {TBackend::Ready, true}, {TBackend::Offline, true},
                 {TBackend::Failed, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase);
        TScene scene(c.phase, 0.5, ONE_LINE);
        emit scene.backend->changed();
        QMenu* menu = scene.window->findChild<QMenu*>();
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Repair the game files"));
        EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Limit download speed\u2026"));
        EXPECT_EQ(menu->actions()[0]->isEnabled(), c.enabled);
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(300, 310), scene.window->mapToGlobal(QPoint(300, 310)));
        QCoreApplication::sendEvent(scene.window.get(), &click);
        EXPECT_TRUE(menu->isVisible());
        menu->hide();
    }

    // Triggered, it starts a run at once. The install folder is a file, so
    // the run ends before any request with the text that says so.
    EnsureOffscreenApplication();
    launcher::TLaunchOptions options;
    options.url = "http://127.0.0.1:9/launcher/";
    options.dir = L"/dev/null";
    TBackend backend(options);
    backend.phase = TBackend::Ready;
    TLauncherWindow window(&backend);
    window.findChild<QMenu*>()->actions()[0]->trigger();
    EXPECT_EQ(backend.phase, TBackend::Running);
    WaitForTheRunsEnd(backend);
    EXPECT_EQ(backend.phase, TBackend::Failed);
    EXPECT_EQ(backend.status, QStringLiteral("The install folder /dev/null is a file, not a folder."));
}

// `text` as the window shows it: the window `shown` equals `blank` (the same
// scene without the text) with the text painted over as one line in `font`
// and `colour` into `box`, pixel for pixel; and the text is drawn at all.
void ExpectDrawnText(TScene& shown, TScene& blank, const QRect& box, const QFont& font, const QColor& colour,
                     const QString& text, int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine) {
    SCOPED_TRACE(text.toStdString());
    const QImage without = blank.render();
    QImage expected = without;
    QPainter painter(&expected);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(box, flags, text);
    painter.end();
    const QImage image = shown.render();
    EXPECT_EQ(ui_test::DifferenceBox(image, expected), QRect());
    EXPECT_NE(ui_test::DifferenceBox(image, without), QRect()) << "the text is drawn at all";
}

// A one-line `status` in the first status line.
void ExpectStatusLine(int phase, const QString& status) {
    TScene shown(phase, 0.5, status);
    TScene blank(phase, 0.5, QString());
    ExpectDrawnText(shown, blank, QRect(26, 299, 588, LineHeight()), ui::SkinFont(11),
                    phase == TBackend::Failed ? ERROR_COLOUR : TEXT_COLOUR, status);
}

// The lines a run ends with, as the status shows them.
TEST(LauncherWindow, TheRunsLastWordsAreItsStatusLine) {
    ExpectStatusLine(TBackend::Ready, QStringLiteral("Checked 2 files, repaired 1."));
    ExpectStatusLine(TBackend::Paused, QStringLiteral("Paused"));
    ExpectStatusLine(TBackend::Running, QStringLiteral("Pausing..."));
}

// The installed version in small grey text at the left of the button row,
// in every phase; nothing there while it is unknown.
TEST(LauncherWindow, TheInstalledVersionSitsLeftOfTheButtons) {
    for (const int phase : {TBackend::Running, TBackend::Ready, TBackend::Failed}) {
        SCOPED_TRACE(testing::Message() << "phase " << phase);
        TScene shown(phase, 0.5, ONE_LINE);
        TScene blank(phase, 0.5, ONE_LINE);
        shown.backend->version = QStringLiteral("1.4.2");
        emit shown.backend->changed();
        ExpectDrawnText(shown, blank, QRect(26, 333 + LineHeight(), 270, 20), ui::SkinFont(10), QColor(144, 144, 144),
                        QStringLiteral("Version 1.4.2"));
    }
}

// The right-click menu is drawn in the skin's colours, not the platform's.
TEST(LauncherWindow, TheMenuWearsTheSkin) {
    TScene scene(TBackend::Ready, 1.0, ONE_LINE);
    QMenu* menu = scene.window->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        for (QAction* action : menu->actions()) {
            action->setEnabled(enabled);
        }
        menu->ensurePolished();
        menu->adjustSize();
        const QImage image = menu->grab().toImage();
        ASSERT_FALSE(image.isNull());
        const QRect all = image.rect();
        EXPECT_EQ(At(image, 0, 0), ui::MENU_BORDER_COLOUR);
        EXPECT_EQ(At(image, 2, all.height() / 2), ui::MENU_FILL);
        // The caption's ink is its colour; the other one shows at most
        // where the edges of the glyphs blend into the fill.
        const int wanted = ui_test::CountColour(image, all, enabled ? TEXT_COLOUR : ui::DISABLED_TEXT_COLOUR);
        const int other = ui_test::CountColour(image, all, enabled ? ui::DISABLED_TEXT_COLOUR : TEXT_COLOUR);
        EXPECT_GT(wanted, 20);
        EXPECT_LT(other, wanted / 10);
    }
}

// Pause asks the run to stop once (the button then waits for the run);
// paused, the same button reads Resume and starts a new run, and the status
// says so.
TEST(LauncherWindow, PauseBecomesResume) {
    TScene scene(TBackend::Running, 0.4, ONE_LINE);
    TVexilButton* pause = scene.button("Pause");
    ASSERT_NE(pause, nullptr);
    pause->click();
    EXPECT_TRUE(scene.backend->pausing);
    EXPECT_EQ(scene.backend->status, QStringLiteral("Pausing..."));
    EXPECT_FALSE(pause->isEnabled());
    EXPECT_EQ(pause->text(), QStringLiteral("Pause"));

    // The run's end, as the backend hands it over.
    scene.backend->finish(update::RESULT_PAUSED, std::string(), "Game");
    EXPECT_EQ(scene.backend->phase, TBackend::Paused);
    EXPECT_DOUBLE_EQ(scene.backend->progress, 0.4);
    EXPECT_EQ(pause->text(), QStringLiteral("Resume"));
    EXPECT_TRUE(pause->isEnabled());
    EXPECT_EQ(pause->pos(), QPoint(310, 333 + LineHeight()));
    EXPECT_FALSE(scene.button("Play")->isEnabled());
    EXPECT_TRUE(scene.button("Retry")->isHidden());
    ExpectStatusLine(TBackend::Paused, QStringLiteral("Paused"));

    // Resume starts a run at once; on a folder that cannot be made, it fails.
    launcher::TLaunchOptions options;
    options.url = "http://127.0.0.1:9/launcher/";
    options.dir = L"/dev/null";
    TBackend backend(options);
    backend.phase = TBackend::Paused;
    TLauncherWindow window(&backend);
    TVexilButton* resume = nullptr;
    for (TVexilButton* b : window.findChildren<TVexilButton*>()) {
        if (b->text() == QStringLiteral("Resume")) {
            resume = b;
        }
    }
    ASSERT_NE(resume, nullptr);
    resume->click();
    EXPECT_EQ(backend.phase, TBackend::Running);
    EXPECT_EQ(resume->text(), QStringLiteral("Pause"));
    WaitForTheRunsEnd(backend);
    EXPECT_EQ(backend.phase, TBackend::Failed);
    EXPECT_TRUE(resume->isHidden());
}

// A refused folder offers another: the button left of Quit (only then)
// asks for a folder and hands it to the model; a cancelled dialog does
// nothing.
TEST(LauncherWindow, ARefusedFolderOffersToChooseAnother) {
    const QString caption = QStringLiteral("Choose another folder\u2026");
    const int top = 333 + LineHeight();
    TScene plain(TBackend::Failed, 0.0, ONE_LINE);
    ASSERT_NE(plain.button("Choose another folder\u2026"), nullptr);
    EXPECT_TRUE(plain.button("Choose another folder\u2026")->isHidden());

    const QString refusal = QStringLiteral("/x holds files that are not Brevarn's.");
    TScene scene(TBackend::Running, 0.0, ONE_LINE);
    scene.backend->refuse(refusal);
    TVexilButton* choose = scene.button("Choose another folder\u2026");
    ASSERT_NE(choose, nullptr);
    EXPECT_FALSE(choose->isHidden());
    EXPECT_TRUE(choose->isEnabled());
    EXPECT_EQ(choose->geometry(), QRect(226, top, 170, 20));
    // The caption as the skin's buttons draw theirs, whole inside the button.
    TScene blank(TBackend::Running, 0.0, ONE_LINE);
    blank.backend->refuse(refusal);
    blank.button("Choose another folder\u2026")->setText(QString());
    ExpectDrawnText(scene, blank, choose->geometry(), ui::SkinFont(10), TEXT_COLOUR, caption,
                    Qt::AlignHCenter | Qt::AlignVCenter);
    EXPECT_LT(QFontMetrics(ui::SkinFont(10)).horizontalAdvance(caption), 170 - 8);

    std::vector<std::wstring> restarts;
    bool starts = false;  // the first start fails: the refusal stays
    scene.backend->restart = [&](const std::wstring& arguments, std::string* why) {
        restarts.push_back(arguments);
        *why = "no such program";
        return starts;
    };
    int asked = 0;
    scene.window->folderDialog = [&](QWidget* parent) {
        EXPECT_EQ(parent, scene.window.get());
        return ++asked == 1 ? QString() : QStringLiteral("/Games/Brevarn here");
    };
    choose->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(restarts.empty()) << "cancelled";
    EXPECT_FALSE(scene.backend->handedOver());
    choose->click();
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_FALSE(scene.backend->handedOver());
    EXPECT_FALSE(choose->isHidden());
    EXPECT_EQ(scene.backend->status, refusal);
    starts = true;
    choose->click();
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts[1], L"--dir \"/Games/Brevarn here\" ");
    EXPECT_TRUE(scene.backend->handedOver());
}

// The menu's speed limits: the model's is checked, a choice reaches the
// model (which keeps it in the state folder), and a limit the command line
// set cannot be changed there.
TEST(LauncherWindow, TheMenuLimitsTheDownloadSpeed) {
    EnsureOffscreenApplication();
    launcher_test::TTempFolder top;
    std::filesystem::create_directories(top.path() + "/update");
    launcher::TLaunchOptions options;
    options.url = "http://127.0.0.1:9/launcher/";
    options.dir = disk::Wide(top.path());
    const auto choices = [](TLauncherWindow& window) {
        QMenu* menu = window.findChild<QMenu*>();
        return menu->actions()[1]->menu();
    };
    const auto checked = [](QMenu* rates) {
        std::vector<std::string> names;
        for (QAction* action : rates->actions()) {
            if (action->isChecked()) {
                names.push_back(action->text().toStdString());
            }
        }
        return names;
    };
    {
        TBackend backend(options);
        backend.phase = TBackend::Ready;
        TLauncherWindow window(&backend);
        QMenu* rates = choices(window);
        ASSERT_NE(rates, nullptr);
        std::vector<std::string> names;
        for (QAction* action : rates->actions()) {
            names.push_back(action->text().toStdString());
        }
        EXPECT_EQ(names, (std::vector<std::string>{"No limit", "500 kB/s", "1 MB/s", "2 MB/s", "5 MB/s", "10 MB/s"}));
        EXPECT_TRUE(rates->isEnabled());
        EXPECT_EQ(checked(rates), std::vector<std::string>{"No limit"});
        rates->actions()[2]->trigger();
        EXPECT_EQ(backend.rateLimit, 1000000u);
        EXPECT_EQ(checked(rates), std::vector<std::string>{"1 MB/s"});
        EXPECT_EQ(launcher_test::ReadFile(top.path() + "/update/rate-limit"), "1000000\n");
    }
    // Read at the next start.
    {
        TBackend backend(options);
        TLauncherWindow window(&backend);
        EXPECT_EQ(checked(choices(window)), std::vector<std::string>{"1 MB/s"});
    }
    // The command line wins and the menu cannot change it.
    options.maxRateGiven = true;
    options.maxRate = 5000000;
    TBackend backend(options);
    backend.phase = TBackend::Ready;
    TLauncherWindow window(&backend);
    QMenu* rates = choices(window);
    EXPECT_EQ(backend.rateLimit, 5000000u);
    EXPECT_FALSE(rates->isEnabled());
    EXPECT_EQ(checked(rates), std::vector<std::string>{"5 MB/s"});
    backend.limitRate(500000);
    EXPECT_EQ(backend.rateLimit, 5000000u);
    EXPECT_EQ(launcher_test::ReadFile(top.path() + "/update/rate-limit"), "1000000\n");
}

// A download's line with its speed and time left stays on one line, so the
// bar and the buttons do not jump while a file arrives.
TEST(LauncherWindow, ADownloadsLineWithSpeedFitsOneLine) {
    TScene scene(TBackend::Running, 0.3,
                 QStringLiteral("Updating 1234 of 5678 (1234.5 MB of 5678.9 MB), 850 kB/s, about 2 h 15 min left"));
    EXPECT_EQ(scene.button("Play")->pos(), QPoint(494, 333 + LineHeight()));
}

// Columns of the status line `line` that hold text ink (pixels much
// brighter than the dark glass behind the text).
std::vector<bool> InkColumns(const QImage& image, int line, int lineHeight, int* inkTop, int* inkBottom) {
    std::vector<bool> columns(640, false);
    *inkTop = 400;
    *inkBottom = -1;
    const int top = 299 + line * lineHeight;
    for (int y = top; y < top + lineHeight; ++y) {
        for (int x = 26; x < 614; ++x) {
            if (QColor(image.pixel(x, y)).lightness() > 110) {
                columns[x] = true;
                *inkTop = std::min(*inkTop, y - top);
                *inkBottom = std::max(*inkBottom, y - top);
            }
        }
    }
    return columns;
}

struct TLinesCase {
    const char* name;
    QString status;
    int lines;
};

// One line for a short or empty text; two for a long one, the second ending
// in an ellipsis; the bar and the buttons sit one line lower for two.
TEST(LauncherWindow, StatusLinesMoveTheBarAndButtons) {
    const TLinesCase cases[] = {
        {"short", ONE_LINE, 1},
        {"empty", QString(), 1},
        {"long", THREE_LINES, 2},
    };
    const int lineHeight = LineHeight();
    const QImage sunken = ui::SkinPixmap("1pixel-down-frame.png").toImage();
    for (const TLinesCase& c : cases) {
        SCOPED_TRACE(c.name);
        TScene scene(TBackend::Failed, 0.25, c.status);
        const int n = c.lines;
        const QImage image = scene.render();
        EXPECT_EQ(scene.button("Play")->y(), 333 + n * lineHeight);
        EXPECT_EQ(scene.button("Retry")->pos(), QPoint(310, 333 + n * lineHeight));
        // The bar's sunken frame: its corners come from the image's corners.
        EXPECT_EQ(At(image, 26, 309 + n * lineHeight), QColor(sunken.pixel(0, 0)));
        EXPECT_EQ(At(image, 613, 322 + n * lineHeight), QColor(sunken.pixel(95, 95)));
        const QRect lines(26, 299, 588, n * lineHeight);
        EXPECT_EQ(ui_test::CountColour(image, lines, ERROR_COLOUR) > 0, !c.status.isEmpty());
    }

    // The second line of the long text ends in three dots on the baseline.
    TScene scene(TBackend::Ready, 0.25, THREE_LINES);
    const QImage image = scene.render();
    int inkTop = 0;
    int inkBottom = 0;
    const std::vector<bool> columns = InkColumns(image, 1, lineHeight, &inkTop, &inkBottom);
    std::vector<std::pair<int, int>> runs;  // [first, last] columns of ink
    for (int x = 26; x < 614; ++x) {
        if (columns[x] && (runs.empty() || runs.back().second != x - 1)) {
            runs.push_back({x, x});
        } else if (columns[x]) {
            runs.back().second = x;
        }
    }
    ASSERT_GE(runs.size(), 4u);
    const int lineTop = 299 + lineHeight;
    for (size_t i = runs.size() - 3; i < runs.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "dot at " << runs[i].first);
        EXPECT_LE(runs[i].second - runs[i].first, 2);
        for (int x = runs[i].first; x <= runs[i].second; ++x) {
            for (int y = lineTop; y < lineTop + lineHeight / 2; ++y) {
                EXPECT_LE(QColor(image.pixel(x, y)).lightness(), 110) << "ink above the baseline at " << x << "," << y;
            }
        }
    }
    // The text runs on to the right end of the line.
    EXPECT_GT(runs.back().second, 614 - 40);
}

// The picture behind the dialog is the middle of the background, scaled to
// cover the window; the dialog frame sits at (12, 17).
TEST(LauncherWindow, BackgroundAndFrame) {
    TScene scene(TBackend::Ready, 1.0, ONE_LINE);
    const QImage image = scene.render();
    const QImage background = ui::SkinPixmap("background.png").toImage();
    ASSERT_EQ(background.size(), QSize(1920, 1080));
    const QImage expected = background.copy(96, 0, 1728, 1080)
                                .scaled(640, 400, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_RGB32);
    // Both scalings smooth, but not alike (single stars come and go), so
    // small neighbourhoods are compared by their mean.
    for (const QPoint p : {QPoint(5, 100), QPoint(634, 200), QPoint(320, 8), QPoint(200, 394), QPoint(600, 394)}) {
        SCOPED_TRACE(testing::Message() << p.x() << "," << p.y());
        const QColor actual = ui_test::Mean(image, p, 2);
        const QColor wanted = ui_test::Mean(expected, p, 2);
        EXPECT_TRUE(ui_test::Near(actual, wanted, 10))
            << actual.name().toStdString() << " against " << wanted.name().toStdString();
    }
    const QImage frame = ui::SkinPixmap("dialog-frame-borderimage.png").toImage();
    EXPECT_EQ(At(image, 12, 17), QColor(frame.pixel(0, 0)));
    EXPECT_EQ(At(image, 627, 387), QColor(frame.pixel(103, 116)));
    EXPECT_EQ(At(image, 13, 200), QColor(frame.pixel(1, 60)));
    EXPECT_EQ(scene.window->size(), QSize(640, 400));
    EXPECT_EQ(scene.window->windowTitle(), QStringLiteral("Brevarn"));
}

}  // namespace

// Without "background.png" the dark tile covers the window from its
// top-left corner. Outside the anonymous namespace: the resource macros
// declare global functions.
TEST(LauncherWindowWithoutBackground, DarkTileFillsTheWindow) {
    Q_CLEANUP_RESOURCE(launcher_background);
    TScene scene(TBackend::Ready, 1.0, ONE_LINE);
    const QImage image = scene.render();
    Q_INIT_RESOURCE(launcher_background);
    const QImage dark = ui::SkinPixmap("background-dark.png").toImage();
    ASSERT_EQ(dark.size(), QSize(96, 96));
    for (const QPoint p : {QPoint(0, 0), QPoint(5, 100), QPoint(634, 200), QPoint(320, 8), QPoint(639, 399)}) {
        SCOPED_TRACE(testing::Message() << p.x() << "," << p.y());
        EXPECT_EQ(At(image, p.x(), p.y()), QColor(dark.pixel(p.x() % 96, p.y() % 96)));
    }
}
