// TLauncherWindow: the launcher's only window, 640 x 400 and fixed in size.
// It draws a skinned dialog over the background picture and shows what its
// model (ui/window_model.h; in the launcher, the backend) reports: the status
// text in at most two lines (red in phase Failed), the progress bar with its
// percent figure, and the buttons Retry (only in Failed, and never for a
// refused install folder), Pause (in Running, disabled once a pause was
// asked; it reads Resume in Paused, in the same place), Quit (always) and
// Play (enabled in Ready and Offline), and for a refused folder "Choose
// another folder..." (a folder dialog, then the model's chooseFolder()). Left of the buttons, in small grey
// text, "Version <v>" names the installed release once the model knows it.
// The right-click menu is drawn in the skin's colours (ui::MenuStyleSheet).
//
// The window keeps no state of its own beyond its widgets: it reads the
// model's status, progress and phase whenever the model announces a change
// (refresh() then lays the buttons out again) and whenever it paints. Retry,
// Pause (or Resume) and Play call the model; Quit quits the application. A right click
// anywhere in the window opens a menu with "Repair the game files", which
// checks every file by its content and installs what differs (not while a
// run is in progress): repair needs no button of its own. Its submenu "Limit
// download speed..." offers no limit and 0.5 to 10 MB/s, the model's limit
// checked (disabled when the command line set it).
//
// The skin images are loaded when the window is built and die with it (its
// buttons hold shared copies of theirs); an image missing then is drawn as
// nothing for the window's life.
//
// `model` is not owned and must outlive the window. GUI thread only.
#pragma once

#include <QPixmap>
#include <QString>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <functional>

#include "ui/skin.h"
#include "ui/window_model.h"

class QAction;
class QMenu;
class TVexilButton;

class TLauncherWindow : public QWidget {
public:
    // Builds the window (title "Brevarn"), its buttons and connections, and
    // lays it out once; does not show it.
    // REQUIRES: model is not null.
    explicit TLauncherWindow(ui::TWindowModel* model);
    ~TLauncherWindow() override;

    // Brings the buttons in line with the model's phase, moves them below
    // the progress bar and schedules a repaint.
    void refresh();

    // Asks the player for a folder ("Choose another folder..." calls it with
    // the window); an empty text when the player cancels. A modal
    // QFileDialog::getExistingDirectory unless a test stands in for it.
    std::function<QString(QWidget* parent)> folderDialog;

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The status text broken at word boundaries into at most two lines of
    // 588 pixels; the second is elided on the right when the text goes on.
    // An empty text gives one empty line.
    QStringList statusLines() const;
    // The progress bar's outer rectangle, one line height lower for a
    // two-line status.
    QRect progressRect() const;
    // Where "Version <version>" is drawn: the button row's left part.
    QRect versionRect() const;

    ui::TWindowModel* model;
    const ui::TSkin skin;   // loaded with the window; the buttons share its images
    QPixmap background;
    TVexilButton* retryButton;
    TVexilButton* pauseButton;  // "Pause" while Running, "Resume" while Paused, in Retry's place
    TVexilButton* chooseButton;  // "Choose another folder...", only for a refused folder
    TVexilButton* quitButton;
    TVexilButton* playButton;
    QMenu* menu;            // the right click's menu, child of the window
    QAction* repairAction;  // "Repair the game files": the model's repair()
    QMenu* rateMenu;        // "Limit download speed...": the model's limitRate(), one checked
};
