/*
 * Builds the rewritten texts of fstab and crypttab in pure functions and writes them through
 * `HX2File::saveAtomic`. Each write runs under its table's mutex, so a read, rewrite and save of
 * one table never interleave with another. `fstabText` rebuilds the entry lines from findmnt's
 * parsed view rather than copying the file's lines, so `fstabAppend` runs findmnt (`fstabLoad`)
 * and reads the file under one lock. `crypttabAppend` writes the key file first, then adds the
 * line naming it. `removeGroup` drops a group's lines from both tables, removes the key files no
 * kept line names, and starts a unit reload even after a failed save.
 */
#include "volumetables.h"

#include "hx2file.h"
#include "hx2process.h"
#include "hx2utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace EkVolumeTables {

namespace {

// The time limit handed to `HX2Process::run` for the findmnt call in `fstabLoad`.
const int kFindmntMs = 900000;

// A table's lines up to its first NUL, as bytes: a line the rewrite keeps
// is kept byte for byte, whatever its encoding.
QList<QByteArray> tableLines(const QByteArray &bytes)
{
    // Worked: "a\nb\0c\n" gives ["a","b"], because everything from the NUL on is dropped. "a\n"
    // gives ["a",""], whose join with '\n' restores the final newline.
    const int nul = bytes.indexOf('\0');
    return (nul < 0 ? bytes : bytes.left(nul)).split('\n');
}

// Stores the message only when the caller asked for one. The callers here ignore the returned text
// and return false themselves.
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
    // Worked: "  /dev/sda1\t/mnt  ext4 " gives ["/dev/sda1","/mnt","ext4"]. The extra pass at i ==
    // size closes the last field. Only blank and tab part fields, so other whitespace stays inside
    // a field.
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
    // Built once for all calls, and anchored so the three characters after a backslash must all be
    // octal digits.
    static const QRegularExpression octal(QStringLiteral("^[0-7]{3}$"));
    QString out;
    for (int i = 0; i < field.size(); ++i) {
        // `i + 3 < size` ensures all three digits exist. Worked: "a\\040b" becomes "a b", while
        // "\\08" stays as written because 8 is not octal. The digits give a UTF-16 code unit, so
        // "\\377" becomes U+00FF, not a raw byte.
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

// Returns the permission and special bits of an existing table (`st_mode & 07777`), or `fallback`
// when stat fails, e.g. 0644 for a table not yet made. stat follows a symbolic link, so a linked
// table yields its target's mode.
int fileMode(const QString &path, int fallback)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return fallback;
    return static_cast<int>(st.st_mode & 07777);
}

// Started detached and not awaited, so no caller's result depends on how systemd's reload goes.
void reloadUnits() { HX2Process::startDetached(QStringLiteral("systemctl"), QStringList{QStringLiteral("daemon-reload")}); }

// A table replaced atomically, keeping its mode (0644 for a new one).
bool saveTable(const QString &path, const QByteArray &text, QString *why)
{
    QString error;
    // The mode is read before the save so the replacement carries the old file's bits.
    if (HX2File::saveAtomic(text, path, fileMode(path, 0644), &error))
        return true;
    fail(why, error);
    return false;
}

// Rejects empty or whitespace-only fields and any holding a NUL, which `tableLines` would treat as
// the end of the table when it is read back.
bool renderable(const QString &field) { return !field.trimmed().isEmpty() && !field.contains(QChar(0)); }

} // namespace

// One `Paths` for the process, made on first call (function-local statics are initialised
// thread-safely). Every later call here reads whatever members callers have changed.
Paths &paths()
{
    static Paths p;
    return p;
}

// One mutex for the process's fstab writers. `fstabAppend` and `removeGroup` hold it across read,
// rewrite and save.
QMutex &fstabMutex()
{
    static QMutex m;
    return m;
}

// The crypttab counterpart, held by `crypttabAppend` and `removeGroup` across read and save.
QMutex &crypttabMutex()
{
    static QMutex m;
    return m;
}

// Worked: vg "my-vg" and lv "a-b" give "my--vg-a--b_crypt". The single "-" between the two names
// is the only one left undoubled, so the names can be told apart.
QString mappingName(const QString &vg, const QString &lv)
{
    QString v = vg;
    QString l = lv;
    v.replace(QLatin1Char('-'), QLatin1String("--"));
    l.replace(QLatin1Char('-'), QLatin1String("--"));
    return v + QLatin1Char('-') + l + QStringLiteral("_crypt");
}

QString mappingPath(const QString &vg, const QString &lv) { return QStringLiteral("/dev/mapper/") + mappingName(vg, lv); }

// Worked: keyDir "/k" and mapping "vg1-data_crypt" give "/k/lvm.vg1-data_crypt.pass". `keyDir` is
// read at each call, so a changed `paths()` takes effect at once.
QString keyFile(const QString &mapping) { return paths().keyDir + QStringLiteral("/lvm.") + mapping + QStringLiteral(".pass"); }

QString escapeField(const QString &field)
{
    QString out;
    out.reserve(field.size());
    for (const QChar c : field) {
        switch (c.unicode()) {
        // Worked: "my disk" becomes "my\\040disk". The backslash itself is escaped too, so a
        // literal "\\040" in a name cannot be read back as an escape.
        case ' ': out.append(QLatin1String("\\040")); break;
        case '\t': out.append(QLatin1String("\\011")); break;
        case '\n': out.append(QLatin1String("\\012")); break;
        case '\\': out.append(QLatin1String("\\134")); break;
        // Worked: a carriage return, code 13, is written as "\\015", three octal digits
        // zero-padded. Characters from 0x80 up pass through unchanged.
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

// A dump or pass number of findmnt's view as fstab holds it: "0" when there
// is none, empty when it is not a plain decimal number.
QString numberField(const QJsonValue &value)
{
    const QString text = toString(value);
    if (text.isEmpty())
        return QStringLiteral("0");
    // Worked: "1" stays "1" and "" becomes "0". "-1", " 2" and "1\n" give an empty result, which
    // `fstabText` refuses.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return QString();
    }
    return text;
}

} // namespace

bool fstabText(QByteArray &out, const QByteArray &oldText, bool viewOk, const QJsonArray &view, const FstabEntry &entry,
               QString *why)
{
    // Checked first, so a bad new entry fails before findmnt's view or the file is looked at.
    if (!renderable(entry.source) || !renderable(entry.target)) {
        fail(why, QStringLiteral("new entry without source or mount point"));
        return false;
    }
    // The output in order: the file's comment lines, then one rebuilt line per view entry, then
    // the new entry.
    QList<QByteArray> lines;
    // The file's own entry lines: first field as written, keyed by mount point.
    QList<QPair<QString, QString>> own;
    // Blank lines are dropped. Comment lines keep their raw bytes. Entry lines are not copied;
    // they are only remembered in `own`, for tags findmnt cannot resolve.
    for (const QByteArray &raw : tableLines(oldText)) {
        const QString trimmed = QString::fromUtf8(raw).trimmed();
        if (trimmed.startsWith(QLatin1Char('#'))) {
            lines.append(raw);
        } else if (!trimmed.isEmpty()) {
            const QStringList f = fields(trimmed);
            // Worked: "LABEL=data /mnt/x ext4" is stored as ("/mnt/x", "LABEL=data"), the first
            // field still escaped as written. A missing field gives an empty string.
            own.append(qMakePair(unescapeField(f.value(1)), f.value(0)));
        }
    }
    // findmnt exits 1 on a table without entries; a file that has entry
    // lines but no view would lose them all.
    if (!viewOk && !own.isEmpty()) {
        fail(why, QStringLiteral("findmnt cannot read the table's entries"));
        return false;
    }
    // Each view entry becomes one line, in findmnt's order. An entry whose source equals the new
    // entry's source is skipped, which drops every older line for that device.
    for (const QJsonValue &value : view) {
        const QJsonObject e = value.toObject();
        const QString source = toString(e.value(QLatin1String("source")));
        const QString target = toString(e.value(QLatin1String("target")));
        const QString uuid = toString(e.value(QLatin1String("uuid")));
        if (source == entry.source)
            continue;
        QString first;
        // First field: the device path for a target ending in "_crypt" or an entry without UUID.
        // Otherwise UUID=<uuid> for "/" or a source with at most two slashes, and the path for the
        // rest. Worked: /dev/sda1 (two slashes) gives UUID=…, while /dev/vg/lv (three) keeps its
        // path.
        if (target.endsWith(QLatin1String("_crypt")) || uuid.isEmpty())
            first = escapeField(source);
        else if (target == QLatin1String("/") || source.count(QLatin1Char('/')) <= 2)
            first = QStringLiteral("UUID=") + escapeField(uuid);
        else
            first = escapeField(source);
        if (source.isEmpty() && uuid.isEmpty()) {
            // A tag (LABEL=, PARTUUID=) whose device is absent: findmnt
            // cannot name it, the file's own line can.
            first.clear();
            // The first own line with that mount point lends its first field and is taken out, so
            // two such entries with one mount point use two lines in turn.
            for (int i = 0; i < own.size(); ++i) {
                if (own.at(i).first == target) {
                    first = own.takeAt(i).second;
                    break;
                }
            }
        }
        // An empty first field here, such as a tag with no matching own line, fails the whole
        // rewrite rather than losing that entry.
        if (!renderable(first) || !renderable(target)) {
            fail(why, QStringLiteral("an entry cannot be rendered: ") + target);
            return false;
        }
        // A missing type or options falls back to "auto" or "defaults" below, as for the new
        // entry.
        QString fstype = toString(e.value(QLatin1String("fstype")));
        QString options = toString(e.value(QLatin1String("options")));
        // The dump and pass fields are written as they are, so they must be
        // plain numbers: anything else (a blank, a line break) would split
        // the line or add one.
        const QString freq = numberField(e.value(QLatin1String("freq")));
        const QString passno = numberField(e.value(QLatin1String("passno")));
        if (freq.isEmpty() || passno.isEmpty()) {
            fail(why, QStringLiteral("an entry cannot be rendered: ") + target);
            return false;
        }
        const QString line = QStringList{first, escapeField(target), escapeField(fstype.isEmpty() ? QStringLiteral("auto") : fstype),
                                         escapeField(options.isEmpty() ? QStringLiteral("defaults") : options), freq, passno}
                                 .join(QLatin1Char(' '));
        // A NUL byte would end the table for every reader there.
        if (line.contains(QChar(0))) {
            fail(why, QStringLiteral("an entry cannot be rendered: ") + target);
            return false;
        }
        lines.append(line.toUtf8());
    }
    // The new entry's dump and pass numbers come from its ints, so they need no check.
    lines.append(QStringList{escapeField(entry.source), escapeField(entry.target),
                             escapeField(entry.fstype.isEmpty() ? QStringLiteral("auto") : entry.fstype),
                             escapeField(entry.options.isEmpty() ? QStringLiteral("defaults") : entry.options),
                             QString::number(entry.freq), QString::number(entry.passno)}
                     .join(QLatin1Char(' '))
                     .toUtf8());
    // `join` puts '\n' only between lines, so the text ends without a final newline.
    out = lines.join('\n');
    return true;
}

QByteArray crypttabText(const QByteArray &oldText, const QString &mapping, const QString &device, const QString &keyFile)
{
    QList<QByteArray> lines;
    for (const QByteArray &raw : tableLines(oldText)) {
        // Decoded only for matching; a kept line is appended from its raw bytes.
        const QString trimmed = QString::fromUtf8(raw).trimmed();
        if (trimmed.isEmpty())
            continue;
        if (!trimmed.startsWith(QLatin1Char('#'))) {
            const QStringList f = fields(trimmed);
            // An older entry for the same container, or one of the same name
            // (its key file is optional: "name device" is an entry too).
            if (f.size() >= 2 && (f.at(1) == device || f.at(0) == mapping))
                continue;
        }
        // Kept lines lose leading and trailing whitespace but otherwise keep their bytes.
        lines.append(raw.trimmed());
    }
    // Worked: mapping "vg1-data_crypt", device "/dev/vg1/data" and key
    // "/k/lvm.vg1-data_crypt.pass" give those three fields joined by blanks, unescaped.
    lines.append((mapping + QLatin1Char(' ') + device + QLatin1Char(' ') + keyFile).toUtf8());
    return lines.join('\n');
}

QJsonArray fstabLoad(bool *ok)
{
    // -s reads the fstab, -e evaluates tags to device names and -J prints JSON. -o picks the
    // columns `fstabText` reads under lowercase keys.
    QStringList args{QStringLiteral("-seJ"), QStringLiteral("-o"), QStringLiteral("UUID,SOURCE,TARGET,FSTYPE,OPTIONS,FREQ,PASSNO")};
    // --tab-file is added only when `paths()` points elsewhere, such as a test's temporary file.
    if (paths().fstab != QLatin1String("/etc/fstab"))
        args << QStringLiteral("--tab-file") << paths().fstab;
    const HX2ProcessResult r = HX2Process::run(QStringLiteral("findmnt"), args, 10000, kFindmntMs);
    // findmnt exits 1 on a table without entries: no log line for that.
    const bool ran = HX2Process::check(r, HX2Process::Quiet);
    bool parsed = false;
    const QJsonArray entries = findmntEntries(r.out, &parsed);
    if (ok)
        *ok = ran && parsed;
    // After a failed run, any printed JSON is dropped. `ok` is true only when findmnt both ran and
    // gave a JSON object.
    return ran ? entries : QJsonArray();
}

QJsonArray findmntEntries(const QByteArray &json, bool *ok)
{
    QJsonParseError error;
    const QJsonDocument doc = parseJson(json, &error);
    // A parse error or a non-object document counts as failure. An object without "filesystems"
    // gives an empty array with `ok` true.
    const bool parsed = error.error == QJsonParseError::NoError && doc.isObject();
    if (ok)
        *ok = parsed;
    return parsed ? doc.object().value(QLatin1String("filesystems")).toArray() : QJsonArray();
}

bool fstabAppend(const FstabEntry &entry, QString *why)
{
    // Held across findmnt, the read and the save, so two appends cannot both build on one old
    // table and lose a line.
    QMutexLocker lock(&fstabMutex());
    bool viewOk = false;
    const QJsonArray view = fstabLoad(&viewOk);
    const QString path = paths().fstab;
    QByteArray text;
    if (!fstabText(text, HX2File::readAll(path), viewOk, view, entry, why) || !saveTable(path, text, why))
        return false;
    // Reached only after a successful save.
    reloadUnits();
    return true;
}

bool writeKeyFile(const QString &path, const QByteArray &bytes, QString *why)
{
    const QString dir = QFileInfo(path).absolutePath();
    const QByteArray dirName = QFile::encodeName(dir);
    struct stat st;
    // lstat rather than stat, so a symbolic link standing in for the directory is seen as no
    // directory and refused below.
    if (::lstat(dirName.constData(), &st) != 0) {
        // Parents are made with default modes; only the key directory itself is created 0700.
        QDir().mkpath(QFileInfo(dir).absolutePath());
        // EEXIST is tolerated for a directory made meanwhile; the lstat after it checks what is
        // actually there.
        if (::mkdir(dirName.constData(), 0700) != 0 && errno != EEXIST) {
            fail(why, QStringLiteral("cannot create ") + dir);
            return false;
        }
        if (::lstat(dirName.constData(), &st) != 0) {
            fail(why, QStringLiteral("cannot create ") + dir);
            return false;
        }
    }
    // Also run for an existing directory, so its owner and mode are set again on every write.
    if (!S_ISDIR(st.st_mode) || ::chown(dirName.constData(), 0, 0) != 0 || ::chmod(dirName.constData(), 0700) != 0) {
        fail(why, QStringLiteral("not a private directory: ") + dir);
        return false;
    }
    // A key file of another owner would keep that owner when replaced.
    const QByteArray name = QFile::encodeName(path);
    // An entry that is not a regular file, or not owned by root, is unlinked first, so
    // `saveAtomic` makes a fresh file. lstat keeps a link from being followed.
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
    // Written before the crypttab lock is taken, so appends for different containers write their
    // keys in parallel; the table line naming the key comes after.
    if (!writeKeyFile(key, pwd.toUtf8(), why))
        return false;
    // Held across read and save, so concurrent appends each keep the other's line.
    QMutexLocker lock(&crypttabMutex());
    const QString path = paths().crypttab;
    if (!saveTable(path, crypttabText(HX2File::readAll(path), mapping, device, key), why))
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
        // A line is dropped only when it is neither blank nor a comment and `drop` accepts its
        // fields. Every other line is kept as raw bytes.
        if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#')) && drop(fields(trimmed)))
            continue;
        kept.append(raw);
    }
    // Joining with '\n' restores the separators `split` removed. When nothing is dropped, the
    // result equals the text up to its first NUL, which lets `replaceTable` skip the write.
    return kept.join('\n');
}

bool replaceTable(const QString &path, const QByteArray &oldText, const QByteArray &text, QString *why)
{
    // Unchanged text is not written, and counts as success, so a table that never held the group
    // is left untouched.
    return text == oldText || saveTable(path, text, why);
}

} // namespace

QByteArray fstabWithoutGroup(const QByteArray &oldText, const QString &vg)
{
    // Worked: vg "data" drops lines mounting /mnt/data and /mnt/data/x but keeps /mnt/data2. The
    // prefix ends in '/', and the bare directory is matched exactly.
    const QString below = QStringLiteral("/mnt/") + vg + QLatin1Char('/');
    return keepLines(oldText, [&](const QStringList &f) {
        const QString target = unescapeField(f.value(1));
        return target.startsWith(below) || target == below.chopped(1);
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
        // Worked: vg "my-vg" gives prefix "my--vg-", matching "my--vg-data_crypt". The
        // next-character test rejects "my--vg--x-y_crypt", the mapping of group "my-vg-x". A
        // device below /dev/<vg>/ also marks a line as the group's.
        const bool ours = f.value(1).startsWith(device)
                          || (mapping.startsWith(prefix) && mapping.size() > prefix.size() && mapping.at(prefix.size()) != QLatin1Char('-')
                              && mapping.endsWith(QLatin1String("_crypt")));
        // Only a key file at the path `keyFile` derives from the mapping is scheduled for removal,
        // so a key placed elsewhere stays. Kept lines record their third field, even an empty one.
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

bool removeGroup(const QString &vg, QString *why)
{
    bool ok = true;
    {
        QMutexLocker lock(&fstabMutex());
        const QByteArray old = HX2File::readAll(paths().fstab);
        // `replaceTable` runs first, so a failed fstab save is recorded while the crypttab is
        // still processed. `why` holds the last failure.
        ok = replaceTable(paths().fstab, old, fstabWithoutGroup(old, vg), why) && ok;
    }
    {
        QMutexLocker lock(&crypttabMutex());
        const QByteArray old = HX2File::readAll(paths().crypttab);
        QStringList keys;
        const QByteArray text = crypttabWithoutGroup(old, vg, &keys);
        // Key files go only after the crypttab without their lines is saved or needed no change,
        // so no kept table names a deleted key.
        if (replaceTable(paths().crypttab, old, text, why)) {
            for (const QString &key : keys)
                QFile::remove(key);
        } else {
            ok = false;
        }
    }
    // Started whether or not the saves succeeded.
    reloadUnits();
    return ok;
}

} // namespace EkVolumeTables
