/*
 * Turns the model's status, phase and progress into button states and painted pixels. The
 * constructor builds the buttons and the menu once, ties their signals to calls on the model and
 * registers refresh() as the callback for model changes. refresh() and paintEvent() both take
 * their layout from statusLines() by way of progressRect(), so a second status line pushes bar,
 * version and buttons down together. Painted parts are worked out anew at each paint, but buttons
 * move only in refresh(), so it has to run after a change of the status text.
 */
#include "ui/launcher_window.h"

#include <QActionGroup>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMenu>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <QVariant>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>

#include "ui/skin.h"
#include "ui/skin_button.h"

namespace {

const int WIDTH = 640;
const int HEIGHT = 400;
const int TEXT_LEFT = 26;     // status lines and progress bar
const int TEXT_WIDTH = 588;
// BAR_TOP is 10 more than this, so 10 pixels stay free between the last status line and the bar,
// whether there is one line or two.
const int STATUS_TOP = 299;   // first status line
const int BAR_TOP = 309;      // progress bar, plus one line height per status line
const int BAR_HEIGHT = 14;
const int BUTTON_GAP = 11;    // between the bar's bottom and the buttons
// Equal to TEXT_LEFT + TEXT_WIDTH (26 + 588), so Play ends flush with the bar; change them
// together.
const int BUTTON_RIGHT = 614; // exclusive right edge of the button row
const int BUTTON_SPACING = 6;
const int BUTTON_HEIGHT = 20;
const int VERSION_WIDTH = 270;  // up to Retry's place at x = 310
const int CHOOSE_WIDTH = 170;   // "Choose another folder..." in the skin's font

// The parent owns the button and deletes it; callers keep a plain pointer.
TVexilButton* NewButton(QWidget* parent, const ui::TSkin& skin, const char* caption, int width) {
    auto* button = new TVexilButton(parent, skin);
    button->setText(QString::fromUtf8(caption));
    button->setFixedSize(width, BUTTON_HEIGHT);
    // Clicking or tabbing never gives a button the keyboard focus.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The menu's rate limits, decimal as --max-rate reads them.
struct TRateChoice {
    const char* label;
    // 0 stands for no limit; refresh() compares this value with the model's rateLimit to place the
    // check mark.
    unsigned long long bytesPerSecond;
};
const TRateChoice RATE_CHOICES[] = {
    {"No limit", 0},     {"500 kB/s", 500000}, {"1 MB/s", 1000000},
    {"2 MB/s", 2000000}, {"5 MB/s", 5000000},  {"10 MB/s", 10000000},
};

}  // namespace

TLauncherWindow::TLauncherWindow(ui::TWindowModel* model)
    : QWidget(nullptr),
      model(model),
      skin(ui::LoadSkin()),
      background(),
      retryButton(nullptr),
      pauseButton(nullptr),
      chooseButton(nullptr),
      quitButton(nullptr),
      playButton(nullptr),
      menu(nullptr),
      repairAction(nullptr),
      rateMenu(nullptr) {
    setWindowTitle(QStringLiteral("Brevarn"));
    setFixedSize(WIDTH, HEIGHT);
    background = ui::SkinPixmap("background.png");

    retryButton = NewButton(this, skin, "Retry", 86);
    pauseButton = NewButton(this, skin, "Pause", 86);
    chooseButton = NewButton(this, skin, "Choose another folder\u2026", CHOOSE_WIDTH);
    quitButton = NewButton(this, skin, "Quit", 86);
    playButton = NewButton(this, skin, "Play", 120);

    connect(retryButton, &QAbstractButton::clicked, this, [this] { this->model->retry(); });
    connect(pauseButton, &QAbstractButton::clicked, this, [this] {
        // The model's phase at the moment of the click decides, not the caption, which is only as
        // recent as the last refresh().
        if (this->model->phase == ui::TWindowModel::Paused) {
            this->model->resume();
        } else {
            this->model->pause();
        }
    });
    folderDialog = [](QWidget* parent) {
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("Choose the folder for Brevarn"));
    };
    connect(chooseButton, &QAbstractButton::clicked, this, [this] {
        // folderDialog is looked up at each click, so a replacement assigned after construction
        // takes effect. An empty result means cancelled and leaves the model alone.
        const QString folder = folderDialog(this);
        if (!folder.isEmpty()) {
            this->model->chooseFolder(folder);
        }
    });
    connect(quitButton, &QAbstractButton::clicked, [] { QCoreApplication::quit(); });
    connect(playButton, &QAbstractButton::clicked, this, [this] { this->model->play(); });
    model->whenChanged(this, [this] { refresh(); });

    menu = new QMenu(this);
    menu->setStyleSheet(ui::MenuStyleSheet());
    repairAction = menu->addAction(QStringLiteral("Repair the game files"));
    connect(repairAction, &QAction::triggered, this, [this] { this->model->repair(); });

    // A child of the menu: its style sheet reaches the submenu too.
    rateMenu = menu->addMenu(QStringLiteral("Limit download speed\u2026"));
    // The group is exclusive by default: choosing one rate unchecks the previous one.
    auto* rates = new QActionGroup(rateMenu);
    for (const TRateChoice& choice : RATE_CHOICES) {
        QAction* action = rateMenu->addAction(QString::fromUtf8(choice.label));
        action->setCheckable(true);
        action->setData(QVariant::fromValue(choice.bytesPerSecond));
        rates->addAction(action);
        const unsigned long long bytesPerSecond = choice.bytesPerSecond;
        connect(action, &QAction::triggered, this, [this, bytesPerSecond] { this->model->limitRate(bytesPerSecond); });
    }

    // Has to come last: refresh() dereferences the buttons, repairAction and rateMenu, which are
    // null until created above.
    refresh();
}

// Members such as skin go before the QWidget base deletes the child buttons, so a button must hold
// its own copies of the images, not references into skin.
TLauncherWindow::~TLauncherWindow() = default;

QStringList TLauncherWindow::statusLines() const {
    const QString& text = model->status;
    // The same font as in progressRect() and paintEvent(); a different one here would break lines
    // at widths that don't match the drawn text.
    const QFont font = ui::SkinFont(11);
    const QFontMetrics metrics(font);

    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);

    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the next createLine(), since it decides how much text this
        // line takes and where the next one starts.
        line.setLineWidth(TEXT_WIDTH);
        if (lines.isEmpty()) {
            lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
        } else {
            // Whatever the second line cannot hold is cut off with an ellipsis.
            const QString rest = text.mid(line.textStart()).trimmed();
            lines.append(metrics.elidedText(rest, Qt::ElideRight, TEXT_WIDTH));
            break;
        }
    }
    layout.endLayout();
    return lines;
}

QRect TLauncherWindow::progressRect() const {
    const int lineHeight = QFontMetrics(ui::SkinFont(11)).height();
    // With a line height of 13, one status line puts the bar at 309 + 13 = 322, two put it at 335.
    const int top = BAR_TOP + int(statusLines().size()) * lineHeight;
    return QRect(TEXT_LEFT, top, TEXT_WIDTH, BAR_HEIGHT);
}

QRect TLauncherWindow::versionRect() const {
    return QRect(TEXT_LEFT, progressRect().bottom() + BUTTON_GAP, VERSION_WIDTH, BUTTON_HEIGHT);
}

void TLauncherWindow::refresh() {
    // A refused install folder stays refused: the player can only quit.
    retryButton->setVisible(model->phase == ui::TWindowModel::Failed && !model->refused);
    const bool paused = model->phase == ui::TWindowModel::Paused;
    pauseButton->setVisible((model->phase == ui::TWindowModel::Running || paused) && !model->refused);
    // A requested pause disables the button while the run winds down; once Paused it is enabled
    // again as Resume, whatever pausing says.
    pauseButton->setEnabled(paused || !model->pausing);
    pauseButton->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    chooseButton->setVisible(model->refused);
    playButton->setEnabled(model->phase == ui::TWindowModel::Ready || model->phase == ui::TWindowModel::Offline);
    repairAction->setEnabled(model->phase != ui::TWindowModel::Running && !model->refused);
    // The model's limit is checked; one the menu does not offer (from the
    // command line) checks none. A limit the command line set stays.
    rateMenu->setEnabled(!model->rateLimitFixed && !model->refused);
    for (QAction* action : rateMenu->actions()) {
        // setChecked() emits toggled but not triggered, so this doesn't call limitRate() back. A
        // limit of 750000 matches no entry and clears them all.
        action->setChecked(action->data().toULongLong() == model->rateLimit);
    }

    // Laid out from the right: Play at 614 - 120 = 494, Quit at 494 - 6 - 86 = 402, Retry or Pause
    // at 402 - 6 - 86 = 310, the wider folder button at 226.
    const int top = progressRect().bottom() + BUTTON_GAP;
    int x = BUTTON_RIGHT - playButton->width();
    playButton->move(x, top);
    x -= BUTTON_SPACING + quitButton->width();
    quitButton->move(x, top);
    // At most one of these is shown: they share the place left of Quit.
    for (TVexilButton* button : {retryButton, pauseButton, chooseButton}) {
        // isHidden() rather than !isVisible(): before the window is shown its children all count
        // as not visible, and the constructor's refresh() would place none of these.
        if (!button->isHidden()) {
            button->move(x - BUTTON_SPACING - button->width(), top);
        }
    }
    update();
}

void TLauncherWindow::contextMenuEvent(QContextMenuEvent* event) {
    menu->popup(event->globalPos());
}

void TLauncherWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::WINDOW_FILL);

    // The background covers the whole window, centred; the overhang is cut.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (background.isNull()) {
        painter.drawTiledPixmap(rect(), skin.dark, QPoint(0, 0));
    } else {
        const double w = background.width();
        const double h = background.height();
        // The larger ratio makes the picture cover both sides. For 1920 x 1080 it is 400 / 1080,
        // the source part is 1728 x 1080, and 96 pixels are cut off at the left and at the right.
        const double scale = std::max(WIDTH / w, HEIGHT / h);
        const QSizeF size(WIDTH / scale, HEIGHT / scale);
        const QRectF source(QPointF((w - size.width()) * 0.5, (h - size.height()) * 0.5), size);
        painter.drawPixmap(QRectF(rect()), background, source);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);

    // Both corner points belong to the rectangle, making it 616 x 371. The top margin of 17 is the
    // title strip, the same rows 17 to 33 in which the title is drawn below.
    const QRect dialog(QPoint(12, 17), QPoint(627, 387));
    const QMargins frameMargins(4, 17, 4, 4);
    qDrawBorderPixmap(&painter, dialog, frameMargins, skin.frame, skin.frame.rect(), frameMargins,
                      QTileRules(Qt::RepeatTile, Qt::RepeatTile), {});

    painter.setFont(ui::SkinFont(11));
    painter.setPen(ui::TITLE_COLOUR);
    painter.drawText(QRect(QPoint(12, 17), QPoint(627, 33)), Qt::AlignHCenter | Qt::AlignVCenter,
                     QStringLiteral("Brevarn Launcher"));

    const int lineHeight = QFontMetrics(painter.font()).height();
    painter.setPen(model->phase == ui::TWindowModel::Failed ? ui::ERROR_COLOUR : ui::TEXT_COLOUR);
    const QStringList lines = statusLines();
    for (int i = 0; i < lines.size(); ++i) {
        painter.drawText(QRect(TEXT_LEFT, STATUS_TOP + i * lineHeight, TEXT_WIDTH, lineHeight),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, lines[i]);
    }

    const QRect bar = progressRect();
    const QMargins sunkenMargins(1, 1, 1, 1);
    qDrawBorderPixmap(&painter, bar, sunkenMargins, skin.sunken, skin.sunken.rect(), sunkenMargins,
                      QTileRules(Qt::StretchTile, Qt::StretchTile), {});
    const QRect inside = bar.adjusted(1, 1, -1, -1);
    painter.drawTiledPixmap(inside, skin.backdrop, QPoint(0, 0));

    // The fill is clamped to the bar; the figure shows the value as it is.
    // Both round halves away from zero (std::lround).
    // Below 1 the bar is never full and the figure never says 100 %: the run
    // is complete only when its last file is installed.
    const double progress = model->progress;
    const double clamped = std::clamp(progress, 0.0, 1.0);
    // The inside is 586 pixels wide. Progress 0.9995 rounds to 586 pixels and 100 %, then is held
    // at 585 and 99 %; progress 1.2 fills 586 pixels but reads 120 %.
    int filled = int(std::lround(inside.width() * clamped));
    long percent = std::lround(progress * 100);
    if (progress < 1.0) {
        filled = std::min(filled, inside.width() - 1);
        percent = std::min(percent, 99L);
    }
    if (filled > 0) {
        const QPixmap& fill = progress >= 1.0 ? skin.green : skin.orange;
        // The whole fill image is stretched to the filled width, not tiled or cut.
        painter.drawPixmap(QRect(inside.topLeft(), QSize(filled, inside.height())), fill, fill.rect());
    }

    // The installed release, small and quiet, left of the buttons.
    if (!model->version.isEmpty()) {
        painter.setFont(ui::SkinFont(10));
        painter.setPen(ui::TITLE_COLOUR);
        painter.drawText(versionRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QStringLiteral("Version ") + model->version);
    }

    // Set again because the version block above, which also sets it, is skipped when the version
    // is empty.
    painter.setFont(ui::SkinFont(10));
    const QString figure = QString::number(percent) + QStringLiteral("%");
    const int flags = Qt::AlignHCenter | Qt::AlignVCenter;
    painter.setPen(ui::FIGURE_OUTLINE_COLOUR);
    // Four copies shifted by one pixel form an outline that sets the figure off from both the
    // filled and the empty part of the bar; the text itself must be drawn after them.
    for (const QPoint offset : {QPoint(0, 1), QPoint(0, -1), QPoint(1, 0), QPoint(-1, 0)}) {
        painter.drawText(bar.translated(offset), flags, figure);
    }
    painter.setPen(ui::TEXT_COLOUR);
    painter.drawText(bar, flags, figure);
}
