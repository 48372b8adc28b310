#include "ekvolumetables.h"

#include "hx2file.h"
#include "hx2json.h"
#include "hx2process.h"
#include "hx2utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace EkVolumeTables {

namespace {

const int kFindmntMs = 900000;

// A table's lines up to its first NUL, as bytes: a line the rewrite keeps
// is kept byte for byte, whatever its encoding.
QList<QByteArray> tableLines(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return (nul < 0 ? bytes : bytes.left(nul)).split('\n');
}

QString fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return text;
}

// A table line's fields: runs of blanks and tabs part them.  A plain scan
// rather than a regular-expression split, which allocates a match object
// per field.
QStringList fields(const QString &line)
{
    QStringList out;
    const QString t = line.trimmed();
    int start = -1;
    for (int i = 0; i <= t.size(); ++i) {
        const bool blank = i == t.size() || t.at(i) == QLatin1Char(' ') || t.at(i) == QLatin1Char('\t');
        if (blank && start >= 0) {
            out.append(t.mid(start, i - start));
            start = -1;
        } else if (!blank && start < 0) {
            start = i;
        }
    }
    return out;
}

} // namespace

QString unescapeField(const QString &field)
{
    static const QRegularExpression octal(QStringLiteral("^[0-7]{3}$"));
    QString out;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == QLatin1Char('\\') && i + 3 < field.size() && octal.match(field.mid(i + 1, 3)).hasMatch()) {
            out.append(QChar(field.mid(i + 1, 3).toInt(nullptr, 8)));
            i += 3;
            continue;
        }
        out.append(field.at(i));
    }
    return out;
}

namespace {

int fileMode(const QString &path, int fallback)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return fallback;
    return static_cast<int>(st.st_mode & 07777);
}

void reloadUnits() { HX2Process::startDetached(QStringLiteral("systemctl"), QStringList{QStringLiteral("daemon-reload")}); }

// A table replaced atomically, keeping its mode (0644 for a new one).
bool saveTable(const QString &path, const QByteArray &text, QString *why)
{
    QString error;
    if (HX2File::saveAtomic(text, path, fileMode(path, 0644), &error))
        return true;
    fail(why, error);
    return false;
}

bool renderable(const QString &field) { return !field.trimmed().isEmpty() && !field.contains(QChar(0)); }

} // namespace

Paths &paths()
{
    static Paths p;
    return p;
}

QMutex &fstabMutex()
{
    static QMutex m;
    return m;
}

QMutex &crypttabMutex()
{
    static QMutex m;
    return m;
}

QString mappingName(const QString &vg, const QString &lv)
{
    QString v = vg;
    QString l = lv;
    v.replace(QLatin1Char('-'), QLatin1String("--"));
    l.replace(QLatin1Char('-'), QLatin1String("--"));
    return v + QLatin1Char('-') + l + QStringLiteral("_crypt");
}

QString mappingPath(const QString &vg, const QString &lv) { return QStringLiteral("/dev/mapper/") + mappingName(vg, lv); }

QString keyFile(const QString &mapping) { return paths().keyDir + QStringLiteral("/lvm.") + mapping + QStringLiteral(".pass"); }

QString escapeField(const QString &field)
{
    QString out;
    out.reserve(field.size());
    for (const QChar c : field) {
        switch (c.unicode()) {
        case ' ': out.append(QLatin1String("\\040")); break;
        case '\t': out.append(QLatin1String("\\011")); break;
        case '\n': out.append(QLatin1String("\\012")); break;
        case '\\': out.append(QLatin1String("\\134")); break;
        default:
            // Other control characters too (a carriage return would be
            // trimmed away by some readers of the table): octal, as the
            // mount tools read it.  A NUL byte stays, for the caller to
            // refuse: unescaped, it would cut the name short.
            if ((c.unicode() > 0 && c.unicode() < 0x20) || c.unicode() == 0x7f)
                out.append(QStringLiteral("\\%1").arg(c.unicode(), 3, 8, QLatin1Char('0')));
            else
                out.append(c);
        }
    }
    return out;
}

namespace {

QString newLine(const FstabEntry &entry)
{
    return QStringList{escapeField(entry.source), escapeField(entry.target),
                       escapeField(entry.fstype.isEmpty() ? QStringLiteral("auto") : entry.fstype),
                       escapeField(entry.options.isEmpty() ? QStringLiteral("defaults") : entry.options),
                       QString::number(entry.freq), QString::number(entry.passno)}
        .join(QLatin1Char(' '));
}

// The lines of a table as the rewrite keeps them: a final newline ends the
// last line rather than starting an empty one.
QList<QByteArray> keptLines(const QByteArray &bytes)
{
    QList<QByteArray> lines = tableLines(bytes);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

bool fstabText(QByteArray &out, const QByteArray &oldText, bool viewOk, const QJsonArray &view, const FstabEntry &entry,
               QString *why)
{
    if (!renderable(entry.source) || !renderable(entry.target)) {
        fail(why, QStringLiteral("new entry without source or mount point"));
        return false;
    }
    const QList<QByteArray> old = keptLines(oldText);
    // findmnt lists the entries it could parse in the file's order, with
    // tags (UUID=, LABEL=) evaluated to devices: walked alongside the file,
    // it tells which entry line names which device.  A line it skipped
    // matches no entry and is kept as it is.
    QVector<bool> drop(old.size(), false);
    bool entries = false;
    int next = 0;
    for (int i = 0; i < old.size(); ++i) {
        const QString trimmed = QString::fromUtf8(old.at(i)).trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        entries = true;
        const QStringList f = fields(trimmed);
        if (unescapeField(f.value(0)) == entry.source)
            drop[i] = true;
        if (next < view.size() && toString(view.at(next).toObject().value(QLatin1String("target"))) == unescapeField(f.value(1))) {
            if (toString(view.at(next).toObject().value(QLatin1String("source"))) == entry.source)
                drop[i] = true;
            ++next;
        }
    }
    // findmnt exits 1 on a table without entries; without its view of a
    // file that has entry lines, older lines of the source could not be
    // told and the table would name the device twice.
    if (!viewOk && entries) {
        fail(why, QStringLiteral("findmnt cannot read the table's entries"));
        return false;
    }
    QList<QByteArray> lines;
    for (int i = 0; i < old.size(); ++i) {
        if (!drop.at(i))
            lines.append(old.at(i));
    }
    lines.append(newLine(entry).toUtf8());
    out = lines.join('\n');
    return true;
}

QByteArray crypttabText(const QByteArray &oldText, const QString &mapping, const QString &device, const QString &keyFile)
{
    QList<QByteArray> lines;
    for (const QByteArray &raw : tableLines(oldText)) {
        const QByteArray trimmed = raw.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (!trimmed.startsWith('#')) {
            // An older entry of the same container: three fields or more,
            // parted by blanks, the second the device.  A line parted by
            // tabs, or without a key file, stays as the administrator wrote
            // it.
            const QStringList f = QString::fromUtf8(trimmed).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (f.size() >= 3 && f.at(1) == device)
                continue;
        }
        lines.append(trimmed);
    }
    lines.append((mapping + QLatin1Char(' ') + device + QLatin1Char(' ') + keyFile).toUtf8());
    return lines.join('\n');
}

QJsonArray fstabLoad(bool *ok)
{
    QStringList args{QStringLiteral("-seJ"), QStringLiteral("-o"), QStringLiteral("UUID,SOURCE,TARGET,FSTYPE,OPTIONS,FREQ,PASSNO")};
    if (paths().fstab != QLatin1String("/etc/fstab"))
        args << QStringLiteral("--tab-file") << paths().fstab;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("findmnt"), args, HX2Process::StartMs, kFindmntMs);
    // findmnt exits 1 on a table without entries: no log line for that.
    const bool ran = HX2Process::check(r, HX2Process::Quiet);
    bool parsed = false;
    const QJsonArray entries = findmntEntries(r.out, &parsed);
    if (ok)
        *ok = ran && parsed;
    return ran ? entries : QJsonArray();
}

QJsonArray findmntEntries(const QByteArray &json, bool *ok)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJson(json, &error);
    const bool parsed = error.error == QJsonParseError::NoError && doc.isObject();
    if (ok)
        *ok = parsed;
    return parsed ? doc.object().value(QLatin1String("filesystems")).toArray() : QJsonArray();
}

bool fstabAppend(const FstabEntry &entry, QString *why)
{
    QMutexLocker lock(&fstabMutex());
    bool viewOk = false;
    const QJsonArray view = fstabLoad(&viewOk);
    const QString path = paths().fstab;
    QByteArray text;
    if (!fstabText(text, HX2File::readAll(path), viewOk, view, entry, why) || !saveTable(path, text, why))
        return false;
    reloadUnits();
    return true;
}

bool writeKeyFile(const QString &path, const QByteArray &bytes, QString *why)
{
    const QString dir = QFileInfo(path).absolutePath();
    const QByteArray dirName = QFile::encodeName(dir);
    struct stat st;
    if (::lstat(dirName.constData(), &st) != 0) {
        QDir().mkpath(QFileInfo(dir).absolutePath());
        if (::mkdir(dirName.constData(), 0700) != 0 && errno != EEXIST) {
            fail(why, QStringLiteral("cannot create ") + dir);
            return false;
        }
        if (::lstat(dirName.constData(), &st) != 0) {
            fail(why, QStringLiteral("cannot create ") + dir);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode) || ::chown(dirName.constData(), 0, 0) != 0 || ::chmod(dirName.constData(), 0700) != 0) {
        fail(why, QStringLiteral("not a private directory: ") + dir);
        return false;
    }
    // A key file of another owner would keep that owner when replaced.
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != 0) && ::unlink(name.constData()) != 0) {
        fail(why, QStringLiteral("cannot replace ") + path);
        return false;
    }
    QString error;
    if (!HX2File::saveAtomic(bytes, path, 0600, &error)) {
        fail(why, error);
        return false;
    }
    return true;
}

bool crypttabAppend(const QString &vg, const QString &lv, const QString &device, const QString &pwd, QString *why)
{
    const QString mapping = mappingName(vg, lv);
    const QString key = keyFile(mapping);
    const bool hadKey = QFileInfo::exists(key);
    const QByteArray oldKey = hadKey ? HX2File::readAll(key) : QByteArray();
    if (!writeKeyFile(key, pwd.toUtf8(), why))
        return false;
    QMutexLocker lock(&crypttabMutex());
    const QString path = paths().crypttab;
    if (!saveTable(path, crypttabText(HX2File::readAll(path), mapping, device, key), why)) {
        // No line names the key: it goes (or is what it was).
        if (hadKey)
            writeKeyFile(key, oldKey);
        else
            QFile::remove(key);
        return false;
    }
    reloadUnits();
    return true;
}

QByteArray fstabWithoutEntry(const QByteArray &oldText, const FstabEntry &entry)
{
    const QByteArray line = newLine(entry).toUtf8();
    QList<QByteArray> kept;
    for (const QByteArray &raw : keptLines(oldText)) {
        if (raw != line)
            kept.append(raw);
    }
    return kept.join('\n');
}

bool fstabRemove(const FstabEntry &entry, QString *why)
{
    QMutexLocker lock(&fstabMutex());
    const QString path = paths().fstab;
    const QByteArray old = HX2File::readAll(path);
    const QByteArray text = fstabWithoutEntry(old, entry);
    if (text == keptLines(old).join('\n'))
        return true;
    if (!saveTable(path, text, why))
        return false;
    reloadUnits();
    return true;
}

namespace {

QByteArray keepLines(const QByteArray &oldText, const std::function<bool(const QStringList &)> &drop)
{
    QList<QByteArray> kept;
    for (const QByteArray &raw : tableLines(oldText)) {
        const QString trimmed = QString::fromUtf8(raw).trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#')) && drop(fields(trimmed)))
            continue;
        kept.append(raw);
    }
    return kept.join('\n');
}

bool replaceTable(const QString &path, const QByteArray &oldText, const QByteArray &text, QString *why)
{
    return text == oldText || saveTable(path, text, why);
}

} // namespace

QByteArray fstabWithoutGroup(const QByteArray &oldText, const QString &vg, QStringList *mountPoints)
{
    const QString below = QStringLiteral("/mnt/") + vg + QLatin1Char('/');
    return keepLines(oldText, [&](const QStringList &f) {
        const QString target = unescapeField(f.value(1));
        const bool ours = target.startsWith(below) || target == below.chopped(1);
        if (ours && mountPoints && !mountPoints->contains(target))
            mountPoints->append(target);
        return ours;
    });
}

QByteArray crypttabWithoutGroup(const QByteArray &oldText, const QString &vg, QStringList *keyFiles)
{
    QString prefix = vg;
    prefix.replace(QLatin1Char('-'), QLatin1String("--"));
    prefix += QLatin1Char('-');
    const QString device = QStringLiteral("/dev/") + vg + QLatin1Char('/');
    QStringList dropped, keptKeys;
    const QByteArray text = keepLines(oldText, [&](const QStringList &f) {
        const QString mapping = f.value(0);
        const bool ours = f.value(1).startsWith(device)
                          || (mapping.startsWith(prefix) && mapping.size() > prefix.size() && mapping.at(prefix.size()) != QLatin1Char('-')
                              && mapping.endsWith(QLatin1String("_crypt")));
        if (ours && f.size() >= 3 && f.at(2) == keyFile(mapping))
            dropped.append(f.at(2));
        else if (!ours)
            keptKeys.append(f.value(2));
        return ours;
    });
    // A key file that a line kept still names stays with it.
    if (keyFiles) {
        for (const QString &key : dropped) {
            if (!keptKeys.contains(key) && !keyFiles->contains(key))
                keyFiles->append(key);
        }
    }
    return text;
}

bool removeGroup(const QString &vg, QString *why, QStringList *mountPoints)
{
    bool ok = true;
    {
        QMutexLocker lock(&fstabMutex());
        const QByteArray old = HX2File::readAll(paths().fstab);
        ok = replaceTable(paths().fstab, old, fstabWithoutGroup(old, vg, mountPoints), why) && ok;
    }
    {
        QMutexLocker lock(&crypttabMutex());
        const QByteArray old = HX2File::readAll(paths().crypttab);
        QStringList keys;
        const QByteArray text = crypttabWithoutGroup(old, vg, &keys);
        if (replaceTable(paths().crypttab, old, text, why)) {
            for (const QString &key : keys)
                QFile::remove(key);
        } else {
            ok = false;
        }
    }
    reloadUnits();
    return ok;
}

} // namespace EkVolumeTables
