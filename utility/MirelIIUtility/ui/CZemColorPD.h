// The disk space bar: a green bar (free space) on which the disk's virtual
// devices (two colours, labelled, the label also as tooltip) and protected
// fragments (grey) lie as segments, each as wide as its share of the disk.
#pragma once

#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>

#include "PdLayoutInfo.h"
#include "ZemResources.h"

namespace zukagui {

// One segment: a rectangle of one colour with a centred black text.
class CZemColorSpace : public QWidget {
    Q_OBJECT
public:
    explicit CZemColorSpace(QWidget* parent = nullptr);

    void SetText(const QString& text);
    QString Text() const { return m_text; }
    void SetColor(COLORREF color);
    COLORREF Color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    COLORREF m_color = 0;
};

class CZemColorPD : public QWidget {
    Q_OBJECT
public:
    // 250 x 14 dialog units.
    static constexpr int kWidth = 375, kHeight = 23;
    static constexpr COLORREF kBackColor = 0x00FF00;
    static constexpr COLORREF kFreeColor = 0x00FF00;
    static constexpr COLORREF kProtColor = 0xDFDFDF;
    static constexpr COLORREF kVdColor[kPdMaxVd] = {0xDBEC7D, 0xF08CC8};
    // Segment numbers: the virtual devices, the free extents, the fragments.
    static constexpr int kVdId = 5000, kFreeId = 5033, kProtId = 5016;

    explicit CZemColorPD(QWidget* parent = nullptr);

    // Lays the segments out for a disk of `total` sectors; false (and an
    // empty bar) when the total is 0. Unused entries (start and end 0) give
    // segments of no width.
    bool ShowDisk(std::uint64_t total, const PdVdSegment vd[kPdMaxVd], const PdExtent free[kPdMaxFree],
                  const PdExtent prot[kPdMaxProt]);
    bool ShowDisk(const PdLayoutInfo& info)
    {
        return ShowDisk(info.dw64Capacity, info.VdSeg, info.FreeSeg, info.ProtSeg);
    }
    // Hides every segment.
    void Clear();

    // The segment of that number (nullptr for any other number).
    CZemColorSpace* Segment(int id) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Place(CZemColorSpace* seg, std::uint64_t start, std::uint64_t length, std::uint64_t total,
               const QString& text, COLORREF color);

    std::array<CZemColorSpace*, kPdMaxVd> m_vd{};
    std::array<CZemColorSpace*, kPdMaxFree> m_free{};
    std::array<CZemColorSpace*, kPdMaxProt> m_prot{};
};

} // namespace zukagui
