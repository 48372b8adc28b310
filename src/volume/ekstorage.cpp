#include "ekstorage.h"

#include "hx2process.h"
#include "hx2utils.h"

EkStorage::EkStorage(QObject *parent) : QObject(parent) {}

QJsonObject EkStorage::mountpoints() const
{
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("df"), QStringList{QStringLiteral("-T"), QStringLiteral("-BM")}, 1000, 1000);
    return r.ok() ? parse(r.out) : QJsonObject();
}

QJsonObject EkStorage::parse(const QByteArray &df)
{
    QJsonObject list;
    QString text = QString::fromUtf8(df);
    text.remove(QLatin1Char('\r'));
    const QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList c = lines.at(i).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (c.size() < 7)
            continue;
        const QString mountpoint = c.at(6);
        const QStringList parts = mountpoint.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!mountpoint.startsWith(QLatin1String("/mnt/")) || parts.size() != 3)
            continue;
        QString rate = c.at(5);
        rate.remove(QLatin1Char('%'));
        bool ok = false;
        const double use = rate.toDouble(&ok);
        list.insert(mountpoint, QJsonObject{{QStringLiteral("dmpath"), c.at(0)},
                                            {QStringLiteral("fstype"), c.at(1)},
                                            {QStringLiteral("size"), adjustCapacity(c.at(2))},
                                            {QStringLiteral("used"), adjustCapacity(c.at(3))},
                                            {QStringLiteral("free"), adjustCapacity(c.at(4))},
                                            {QStringLiteral("rate"), ok ? use : 0.0},
                                            {QStringLiteral("mountpoint"), mountpoint},
                                            {QStringLiteral("vg"), parts.at(1)},
                                            {QStringLiteral("lv"), parts.at(2)}});
    }
    return list;
}
