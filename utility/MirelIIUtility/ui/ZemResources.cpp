#include "ZemResources.h"

#include <QBitmap>
#include <QFontMetrics>
#include <QHash>

#include <mutex>

// Resources of a static library must be registered by name from the code
// that uses them, at global scope.
static void RegisterZukaguiResources()
{
    Q_INIT_RESOURCE(zukagui_res);
}

namespace zukagui {

namespace {

void EnsureResources()
{
    static std::once_flag once;
    std::call_once(once, RegisterZukaguiResources);
}

} // namespace

QString ResBitmapPath(int id)
{
    return QStringLiteral(":/bmp/%1.png").arg(id);
}

QPixmap LoadResBitmap(int id)
{
    EnsureResources();
    QPixmap pm;
    if (id > 0)
        pm.load(ResBitmapPath(id));
    return pm;
}

QPixmap LoadResBitmapMasked(int id, QColor maskColor)
{
    QPixmap pm = LoadResBitmap(id);
    if (!pm.isNull())
        pm.setMask(pm.createMaskFromColor(maskColor, Qt::MaskInColor));
    return pm;
}

QIcon LoadResIcon(int id)
{
    EnsureResources();
    const QString path = QStringLiteral(":/icon/%1.png").arg(id);
    QPixmap pm(path);
    return pm.isNull() ? QIcon() : QIcon(pm);
}

QFont CellHeightFont(const QString& family, int height, int weight)
{
    QFont f(family);
    // Qt's weights use the Windows scale (400 normal, 700 bold).
    f.setWeight(QFont::Weight(qBound(100, weight, 900)));
    // Qt takes the em size; a Windows height is the whole cell (ascent and
    // descent). Scale by the face's own ratio so the cell comes out right.
    f.setPixelSize(height);
    const QFontMetrics fm(f);
    const int cell = fm.ascent() + fm.descent();
    if (cell > 0 && cell != height)
        f.setPixelSize(qMax(1, (height * height + cell / 2) / cell));
    return f;
}

} // namespace zukagui
