#include "ekaccountfiles.h"

#include "hx2codes.h"
#include "accountcheck.h"
#include "hx2error.h"
#include "hx2file.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_accountMutex;

// An id field: plain decimal digits only (no sign, no blank); -1 otherwise.
qint64 decimalId(const QString &field)
{
    bool ok = isDigits(field) && field.size() <= 10;
    const qint64 id = ok ? field.toLongLong(&ok, 10) : -1;
    return ok ? id : -1;
}

} // namespace

const char *EkAccountFiles::passwdPath() { return "/etc/passwd"; }
const char *EkAccountFiles::groupPath() { return "/etc/group"; }
const char *EkAccountFiles::shadowPath() { return "/etc/shadow"; }
const char *EkAccountFiles::gshadowPath() { return "/etc/gshadow"; }
const char *EkAccountFiles::loginDefsPath() { return "/etc/login.defs"; }

bool EkAccountFiles::read(const QString &path, QByteArray &text)
{
    text.clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<int>(n));
    }
    ::close(fd);
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    return true;
}

bool EkAccountFiles::write(const QString &path, const QByteArray &text, HX2Error &error)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        error.setError(HX2Codes::ToolFailed, "%s: %s", qUtf8Printable(path), "file not found");
        return false;
    }
    QString why;
    if (!HX2File::saveAtomic(text, path, static_cast<int>(st.st_mode & 07777), &why)) {
        error.setError(HX2Codes::ToolFailed, "%s", qUtf8Printable(why));
        return false;
    }
    return true;
}

QList<QByteArray> EkAccountFiles::lines(const QByteArray &text)
{
    QList<QByteArray> out;
    for (const QByteArray &line : text.split('\n')) {
        if (!line.isEmpty())
            out.append(line);
    }
    return out;
}

QStringList EkAccountFiles::fields(const QByteArray &line)
{
    return QString::fromUtf8(line).split(QLatin1Char(':'));
}

QStringList EkAccountFiles::names(const QByteArray &text, int minFields)
{
    QStringList out;
    for (const QByteArray &line : lines(text)) {
        const QStringList f = fields(line);
        if (f.size() >= minFields)
            out.append(f.at(0));
    }
    return out;
}

qint64 EkAccountFiles::highestId(const QByteArray &text, int minFields, qint64 skipLow, qint64 skipHigh)
{
    qint64 highest = -1;
    for (const QByteArray &line : lines(text)) {
        const QStringList f = fields(line);
        if (f.size() < minFields || f.size() < 3)
            continue;
        bool ok = false;
        qint64 id = f.at(2).toLongLong(&ok, 10);
        if (!ok)
            id = 0;
        if ((id < skipLow || id > skipHigh) && id > highest)
            highest = id;
    }
    return highest;
}

qint64 EkAccountFiles::nextId(qint64 highest, qint64 first)
{
    if (highest < 0)
        return qMax<qint64>(1000, first);
    qint64 next = (highest >= 59999 && highest <= 69998) ? 70000 : highest + 1;
    if (next < first)
        next = first >= 60000 && first <= 69999 ? 70000 : first;
    // (uid_t)-1 means "no id" to the kernel and the tools.
    return next > 4294967294LL ? -1 : next;
}

QString EkAccountFiles::primaryGid(const QByteArray &groupText)
{
    for (const QByteArray &line : lines(groupText)) {
        const QStringList f = fields(line);
        if (f.size() < 3 || f.at(0) != QLatin1String("everyone"))
            continue;
        bool ok = false;
        f.at(2).toUInt(&ok, 10);
        if (ok && !f.at(2).startsWith(QLatin1Char('+')) && !f.at(2).startsWith(QLatin1Char('-')))
            return f.at(2);
        break;
    }
    return QStringLiteral("1002");
}

QByteArray EkAccountFiles::append(const QByteArray &text, const QByteArray &newLines)
{
    if (newLines.isEmpty())
        return text;
    QByteArray out = text;
    if (!out.isEmpty() && !out.endsWith('\n'))
        out.append('\n');
    out.append(newLines);
    return out;
}

QByteArray EkAccountFiles::addMembers(const QByteArray &text, const EkGroupMembers &wanted, int memberField,
                                      QStringList *missing)
{
    QHash<QString, int> index;
    for (int i = 0; i < wanted.size(); ++i) {
        if (!index.contains(wanted.at(i).first))
            index.insert(wanted.at(i).first, i);
    }
    QSet<QString> found;
    QList<QByteArray> all = text.split('\n');
    for (QByteArray &line : all) {
        if (line.isEmpty())
            continue;
        QList<QByteArray> f = line.split(':');
        if (f.size() < 3)
            continue;
        const QString name = QString::fromUtf8(f.at(0));
        if (!index.contains(name) || found.contains(name))
            continue;
        found.insert(name);
        while (f.size() < memberField)
            f.append(QByteArray());
        QByteArray &members = f[memberField - 1];
        QSet<QByteArray> listed;
        for (const QByteArray &m : members.split(','))
            listed.insert(m);
        for (const QString &user : wanted.at(index.value(name)).second) {
            const QByteArray u = user.toUtf8();
            if (listed.contains(u))
                continue;
            listed.insert(u);
            if (!members.isEmpty())
                members.append(',');
            members.append(u);
        }
        line = f.join(':');
    }
    if (missing) {
        missing->clear();
        for (const auto &w : wanted) {
            if (!found.contains(w.first) && !missing->contains(w.first))
                missing->append(w.first);
        }
    }
    return all.join('\n');
}

EkRegularIds EkAccountFiles::regularIds(const QByteArray &loginDefs)
{
    // The last line of a key is its value, as the shadow tools read it.
    QHash<QByteArray, QByteArray> text;
    for (QByteArray line : lines(loginDefs)) {
        const int hash = line.indexOf('#');
        if (hash >= 0)
            line.truncate(hash);
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2)
            text.insert(words.at(0), words.at(1));
    }
    auto number = [&](const char *key, qint64 *value) {
        bool ok = false;
        const qint64 v = text.value(key).toLongLong(&ok, 0);
        if (!ok || v < 0 || v >= 4294967295LL)
            return false;
        *value = v;
        return true;
    };
    auto first = [&](const char *sysMax, const char *min) {
        qint64 v = 1000;
        if (number(sysMax, &v))
            return v + 1;
        return number(min, &v) ? v : 1000;
    };
    EkRegularIds ids;
    ids.firstUid = first("SYS_UID_MAX", "UID_MIN");
    ids.firstGid = first("SYS_GID_MAX", "GID_MIN");
    return ids;
}

EkRegularIds EkAccountFiles::readRegularIds()
{
    QByteArray text;
    read(QString::fromLatin1(loginDefsPath()), text);
    return regularIds(text);
}

bool EkAccountFiles::isSystemId(qint64 id, qint64 firstRegular)
{
    return id <= 0 || id < firstRegular || (id >= 60000 && id <= 65535);
}

qint64 EkAccountFiles::idOf(const QByteArray &text, const QString &name, int minFields)
{
    for (const QByteArray &line : lines(text)) {
        const QStringList f = fields(line);
        if (f.size() >= minFields && f.size() >= 3 && f.at(0) == name)
            return decimalId(f.at(2));
    }
    return -1;
}

QString asciiFolded(const QString &name)
{
    QString out = name;
    for (QChar &c : out) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return out;
}

namespace {

// The administrators' group names that sudo, polkit and pam_wheel honour.
bool isAdminName(const QString &folded)
{
    for (const char *admin : {"root", "wheel", "sudo", "admin"}) {
        if (folded == QLatin1String(admin))
            return true;
    }
    return false;
}

} // namespace

EkGroupRule::EkGroupRule(const QByteArray &groupText, qint64 firstGid, const QString &accessGroup,
                         const QByteArray &gshadowText)
    : m_firstGid(firstGid), m_access(accessGroup)
{
    for (const QByteArray &line : EkAccountFiles::lines(groupText)) {
        const QStringList f = EkAccountFiles::fields(line);
        if (f.size() < 3 || m_gids.contains(f.at(0)))
            continue;
        m_gids.insert(f.at(0), decimalId(f.at(2)));
        m_folded[asciiFolded(f.at(0))].append(f.at(0));
    }
    if (!m_access.isEmpty())
        m_accessGid = m_gids.value(m_access, -1);

    // The names the refused groups list, the first listing of each kept.
    auto listed = [this](const QString &members, const QString &why) {
        for (const QString &member : members.split(QLatin1Char(','))) {
            // The C library skips blanks before a member name, not after it.
            int start = 0;
            while (start < member.size() && member.at(start).isSpace())
                ++start;
            const QString name = member.mid(start);
            if (!name.isEmpty() && !m_listings.contains(name))
                m_listings.insert(name, why);
        }
    };
    for (const QByteArray &line : EkAccountFiles::lines(groupText)) {
        const QStringList f = EkAccountFiles::fields(line);
        if (f.size() < 4 || f.at(3).trimmed().isEmpty())
            continue;
        QString why = privilege(f.at(0));
        if (why.isEmpty())
            why = gidProblem(decimalId(f.at(2)));
        if (!why.isEmpty())
            listed(f.at(3), QStringLiteral("the group \"%1\" lists that name in /etc/group: %2").arg(f.at(0), why));
    }
    for (const QByteArray &line : EkAccountFiles::lines(gshadowText)) {
        const QStringList f = EkAccountFiles::fields(line);
        if (f.size() < 3)
            continue;
        const QString why = privilege(f.at(0));
        if (why.isEmpty())
            continue;
        if (f.size() >= 4)
            listed(f.at(3), QStringLiteral("the group \"%1\" lists that name as a member in /etc/gshadow: %2").arg(f.at(0), why));
        listed(f.at(2), QStringLiteral("the group \"%1\" lists that name as an administrator in /etc/gshadow: %2").arg(f.at(0), why));
    }
}

void EkGroupRule::addOtherGroups(const QString &where, const QStringList &names)
{
    m_otherWhere = where;
    for (const QString &name : names)
        m_other[asciiFolded(name)].append(name);
}

QString EkGroupRule::privilege(const QString &group) const
{
    const QString folded = asciiFolded(group);
    if (isAdminName(folded))
        return QStringLiteral("an administrators' group");
    if (!m_access.isEmpty() && folded == asciiFolded(m_access))
        return QStringLiteral("the group that may use the agent's socket");
    const QStringList listed = m_folded.value(folded);
    if (!listed.contains(group))
        return QString();
    // Every spelling of the name is judged: "Users" beside users is users.
    for (const QString &name : listed) {
        const qint64 gid = m_gids.value(name);
        const QString which = name == group ? QString() : QStringLiteral(" (as \"%1\")").arg(name);
        if (gid < 0)
            return QStringLiteral("its gid is no number") + which;
        if (EkAccountFiles::isSystemId(gid, m_firstGid))
            return QStringLiteral("a system group (gid %1)").arg(gid) + which;
        if (m_accessGid >= 0 && gid == m_accessGid)
            return QStringLiteral("shares its gid with the group that may use the agent's socket") + which;
    }
    return QString();
}

QString EkGroupRule::problem(const QString &group) const
{
    const QString why = privilege(group);
    if (!why.isEmpty())
        return why;
    const QString folded = asciiFolded(group);
    const QStringList listed = m_folded.value(folded);
    if (!listed.isEmpty() && !listed.contains(group))
        return QStringLiteral("equals the group \"%1\" but for letter case").arg(listed.first());
    const QStringList other = m_other.value(folded);
    if (!other.isEmpty() && !other.contains(group))
        return QStringLiteral("equals %1's group \"%2\" but for letter case").arg(m_otherWhere, other.first());
    return QString();
}

QString EkGroupRule::gidProblem(qint64 gid) const
{
    if (gid < 0)
        return QStringLiteral("no gid");
    if (EkAccountFiles::isSystemId(gid, m_firstGid))
        return QStringLiteral("a system gid (%1)").arg(gid);
    if (m_accessGid >= 0 && gid == m_accessGid)
        return QStringLiteral("the gid of the group that may use the agent's socket (%1)").arg(gid);
    for (auto it = m_gids.constBegin(); it != m_gids.constEnd(); ++it) {
        if (it.value() == gid && !privilege(it.key()).isEmpty())
            return QStringLiteral("the gid of the group \"%1\" (%2)").arg(it.key()).arg(gid);
    }
    return QString();
}

QString EkGroupRule::listingProblem(const QString &user) const { return m_listings.value(user); }

EkAccountLock::EkAccountLock()
{
    g_accountMutex.lock();
    m_locked = ::lckpwdf() == 0;
}

EkAccountLock::~EkAccountLock()
{
    if (m_locked)
        ::ulckpwdf();
    g_accountMutex.unlock();
}
