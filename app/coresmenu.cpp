/*
 * Stores and offers the number of worker cores. StoredCores reads the count from the layout
 * settings and keeps it between 1 and this machine's cores. MakeCoresMenu builds one exclusive,
 * checkable action per core, with the stored count checked, and saves the chosen count back under
 * the same key.
 */
#include "coresmenu.h"

#include "layoutstore.h"

#include <QActionGroup>
#include <QMenu>
#include <algorithm>
#include <thread>

namespace pixmill {

namespace {

constexpr const char* CoresKey = "Options/Cores";

int MachineCores()
{
    // hardware_concurrency may report 0 when it cannot tell, so at least one core is always
    // returned.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

int StoredCores()
{
    // A missing key reads as 0, and any value below 1 means all cores; a stored 16 on an 8-core
    // machine gives 8.
    const int stored = LayoutSettings().value(CoresKey, 0).toInt();
    // A layout carried over from a larger machine asks for more than this one has.
    return stored >= 1 ? std::min(stored, MachineCores()) : MachineCores();
}

QMenu* MakeCoresMenu(QWidget* parent)
{
    auto* menu = new QMenu("Use Cores", parent);
    auto* group = new QActionGroup(menu);
    const int chosen = StoredCores();
    for (int n = 1; n <= MachineCores(); ++n) {
        QAction* a = menu->addAction(n == 1 ? QString("Use 1 core") : QString("Use %1 cores").arg(n));
        a->setCheckable(true);
        a->setChecked(n == chosen);
        a->setData(n);
        group->addAction(a);
    }
    // Only the setting is written here; nothing already running is told, so a new count takes
    // effect wherever StoredCores is next read.
    QObject::connect(group, &QActionGroup::triggered, menu,
        [](QAction* a) { LayoutSettings().setValue(CoresKey, a->data().toInt()); });
    return menu;
}

} // namespace pixmill
