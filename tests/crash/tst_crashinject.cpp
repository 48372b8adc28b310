// Every rewrite of a system file, killed with SIGKILL at random points: the
// file is always the complete old or the complete new content (never empty,
// never partial) with its owner and mode, whenever the writer dies; and the
// temporary files of killed writers do not pile up beside it.
//
// Each row of the table is one system file and the agent's own code that
// rewrites it.  A trial writes the old content (owner daemon:shadow, so a
// kept owner shows), a child runs the rewrite with its tools faked and is
// killed after a random delay, then the file is checked.  The delays are
// spread over the rewrite's measured length from its start or, for every
// second trial, over its writing from the moment its temporary file appears
// (inotify shows the creation and the rename).  The whole runs in a private mount namespace with
// overlays over /etc and /boot and a tmpfs over /mnt, which also holds the
// LUKS key files and the SAN files (the target files and the LIO
// configuration, below the SAN code's file root): the host's files are
// never touched.  EK_CRASH_TRIALS sets the trials per row (1000).
//
// The children are forked by a helper process that is forked first thing,
// while the test has one thread and little memory: a fork from a process
// with threads could leave the child waiting on a lock another thread held
// (the child would hang rather than rewrite), and forking the grown test
// process costs more than the rewrite.  Every child is waited for at most
// 30 s, so a rewrite that hangs fails its row instead of the whole run.
//
// A new writer joins with one row: its file, the mode it gives it, the old
// and new content, a function that makes the agent rewrite the file to the
// new content (setting up the fake tools it runs, in the child) and, when
// the rewrite reads other files, one that writes them before the trials.
#include "ekdeviceclaims.h"
#include "ekaccountfiles.h"
#include "eklioconfig.h"
#include "ekraidconf.h"
#include "ektargetcli.h"
#include "ektargetfile.h"
#include "fakerunner.h"
#include "hx2error.h"
#include "hx2file.h"
#include "privatemounts.h"
#include "systemimage.h"
#include "ekvolumetables.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct CrashCase
{
    const char *name;
    QString path;
    int mode;
    QByteArray oldContent;
    QByteArray newContent;
    // Runs in the forked child: makes the agent rewrite `path` to `newContent`.
    void (*rewrite)(const QByteArray &newContent);
    // Runs in the test before the row's trials: the other files the
    // rewrite reads (none when null).
    void (*prepare)() = nullptr;
    // A file the rewrite replaces first (the LUKS key file before
    // crypttab): its killed writers' temporary files must go as well.
    QString replacedFirst = QString();
};

// Lines enough for the write to take a while: a kill then lands in the
// middle of it, not only before or after.
QByteArray lines(const char *format, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(format).replace("%N", QByteArray::number(i)) + '\n';
    return out;
}

void rewriteMdadmConf(const QByteArray &content)
{
    auto fake = FakeRunner::install();
    fake->onProgram(QStringLiteral("/usr/share/mdadm/mkconf"), FakeAnswer::ok(content));
    fake->onProgram(QStringLiteral("update-initramfs"), FakeAnswer::ok());
    EkRaidConf::updateConf();
}

// The account files: the import's one writer, as it replaces them.
template <const char *(*Path)()>
void rewriteAccountFile(const QByteArray &content)
{
    HX2Error error;
    EkAccountFiles::write(QString::fromLatin1(Path()), content, error);
}

// The boot-loader repair: the boot device "mounted" (a directory with the
// installed kernel's modules), grub.cfg pointed at that kernel.
const char kGrubKernel[] = "6.1.0-99-amd64";

QByteArray grubConfig(const char *kernel)
{
    QByteArray entries;
    for (int i = 0; i < 400; ++i) {
        entries += "menuentry 'Tolvik " + QByteArray::number(i) + "' --class gnu-linux {\n"
                   "\tinsmod gzio\n\tinsmod part_gpt\n\tinsmod ext2\n"
                   "\tsearch --no-floppy --fs-uuid --set=root 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n"
                   "\tlinux\t/@rootfs/boot/vmlinuz-" + kernel + "\troot=UUID=0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 ro quiet\n"
                   "\tinitrd\t/@rootfs/boot/initrd.img-" + kernel + "\n}\n";
    }
    return "set default=0\nset timeout=5\n##LINUX-VERSION_BEGIN\n" + entries + "##LINUX-VERSION_END\n";
}

void rewriteGrubConfig(const QByteArray &)
{
    QDir().mkpath(QString::fromLatin1(SystemImage::BootMountPoint) + QStringLiteral("/@rootfs/usr/lib/modules/")
                  + QLatin1String(kGrubKernel));
    auto fake = FakeRunner::install();
    fake->onProgram(QStringLiteral("mkdir"), FakeAnswer::ok());
    fake->onProgram(QStringLiteral("mount"), FakeAnswer::ok());
    fake->onProgram(QStringLiteral("umount"), FakeAnswer::ok());
    HX2Error error;
    SystemImage::updateGrubLinuxKernel(QStringLiteral("/dev/sda2"), error);
}

// The volume tables.  The append rows give findmnt's view of the old
// fstab as findmnt would report it; the removal rows drop the lines of
// group "gone" (the other table holds none of its lines, so it stays).
const char kGoneGroup[] = "gone";
const int kVolumes = 200;

// Built before the helper is forked, like the other content of the rows.
const QJsonArray &fstabView()
{
    static const QJsonArray view = [] {
        QJsonArray view;
        for (int i = 0; i < kVolumes; ++i)
            view.append(QJsonObject{{QStringLiteral("uuid"), QJsonValue::Null},
                                    {QStringLiteral("source"), QStringLiteral("/dev/mapper/vg%1-data").arg(i)},
                                    {QStringLiteral("target"), QStringLiteral("/mnt/vg%1/data").arg(i)},
                                    {QStringLiteral("fstype"), QStringLiteral("xfs")},
                                    {QStringLiteral("options"), QStringLiteral("nofail,defaults,usrquota,grpquota")},
                                    {QStringLiteral("freq"), 0},
                                    {QStringLiteral("passno"), 0}});
        return view;
    }();
    return view;
}

// What findmnt -seJ answers.
const QByteArray &fstabViewAnswer()
{
    static const QByteArray answer = QJsonDocument(QJsonObject{{QStringLiteral("filesystems"), fstabView()}}).toJson();
    return answer;
}

const EkVolumeTables::FstabEntry kNewMount{QStringLiteral("/dev/mapper/vgnew-data"), QStringLiteral("/mnt/vgnew/data"),
                                           QStringLiteral("xfs"), QStringLiteral("nofail,defaults"), 0, 0};

std::shared_ptr<FakeRunner> installVolumeFakes()
{
    auto fake = FakeRunner::install();
    fake->setAnswersAtOnce();
    fake->onProgram(QStringLiteral("findmnt"), FakeAnswer::ok(fstabViewAnswer()));
    fake->onProgram(QStringLiteral("systemctl"), FakeAnswer::ok());
    return fake;
}

void rewriteFstabAppend(const QByteArray &)
{
    auto fake = installVolumeFakes();
    EkVolumeTables::fstabAppend(kNewMount);
}

void rewriteCrypttabAppend(const QByteArray &)
{
    auto fake = installVolumeFakes();
    EkVolumeTables::crypttabAppend(QStringLiteral("vgnew"), QStringLiteral("data"), QStringLiteral("/dev/vgnew/data"),
                                   QStringLiteral("passphrase of vgnew/data"));
}

void rewriteWithoutGroup(const QByteArray &)
{
    auto fake = installVolumeFakes();
    EkVolumeTables::removeGroup(QLatin1String(kGoneGroup));
}

// The SAN files, below a root in the test's tmpfs (set in main): many
// targets with initiators, CHAP secrets and portals, so that the write
// takes a while.  No target has a backstore: a LUN would get a random alias
// in the LIO configuration, whose new content could not be known ahead.
const char kSanRoot[] = "/mnt/san";
const int kTargets = 100;

QJsonObject iscsiTarget(const QString &name, int i)
{
    const QString initiator = QStringLiteral("iqn.1993-08.org.debian:01:host%1").arg(i);
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("wwn"), EkTargetFile::iqn(name)},
                       {QStringLiteral("active"), 1},
                       {QStringLiteral("headerdigest"), 0},
                       {QStringLiteral("datadigest"), 0},
                       {QStringLiteral("backstores"), QJsonObject()},
                       {QStringLiteral("acls"), QJsonObject{{initiator, QJsonObject{{QStringLiteral("wwn"), initiator},
                                                                                     {QStringLiteral("uid"), QStringLiteral("user%1").arg(i)},
                                                                                     {QStringLiteral("pwd"), QStringLiteral("secret%1xyz").arg(i)}}}}},
                       {QStringLiteral("portals"), QJsonArray{QJsonObject{{QStringLiteral("ip"), QStringLiteral("192.168.1.5")},
                                                                          {QStringLiteral("port"), 3260}}}},
                       {QStringLiteral("ver"), 2}};
}

QJsonObject iscsiTargets(int count)
{
    QJsonObject targets;
    for (int i = 0; i < count; ++i)
        targets.insert(QStringLiteral("t%1").arg(i), iscsiTarget(QStringLiteral("t%1").arg(i), i));
    return targets;
}

QJsonObject fcTargets(int count)
{
    QJsonObject targets;
    for (int i = 0; i < count; ++i) {
        const QString port = QStringLiteral("21:00:00:24:ff:%1:%2:01").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
        const QString initiator = QStringLiteral("21:00:00:0e:1e:%1:%2:02").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
        targets.insert(QStringLiteral("fc%1").arg(i),
                       QJsonObject{{QStringLiteral("name"), QStringLiteral("fc%1").arg(i)},
                                   {QStringLiteral("wwn"), port},
                                   {QStringLiteral("active"), 1},
                                   {QStringLiteral("backstores"), QJsonObject()},
                                   {QStringLiteral("acls"), QJsonObject{{initiator, QJsonObject{{QStringLiteral("wwn"), initiator}}}}},
                                   {QStringLiteral("ver"), 2}});
    }
    return targets;
}

QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The LIO configuration that the apply writes for the two target files.
QByteArray lioConfig(const QJsonObject &iscsi, const QJsonObject &fcsan)
{
    EkLioConfig::Result built;
    EkLioConfig::build(iscsi, fcsan, QJsonObject(), built);
    return QJsonDocument(built.config).toJson(QJsonDocument::Indented);
}

const int kLioTargets = 30;

void prepareLioInput()
{
    HX2File::saveBinary(compact(iscsiTargets(kLioTargets)), EkTargetcli::iscsiPath());
    HX2File::saveBinary(compact(fcTargets(kLioTargets)), EkTargetcli::fcsanPath());
}

// The device inventory from recorded listings (read before the helper is
// forked); the real system's devices stay out of reach.
struct SanListings
{
    FakeAnswer lsblk = FakeAnswer::fixture(QStringLiteral("lsblk-flags-lio-active.json"));
    FakeAnswer pvscan = FakeAnswer::fixture(QStringLiteral("pvscan-s.txt"));
    FakeAnswer lvs = FakeAnswer::fixture(QStringLiteral("lvs-json-san.json"));
};

const SanListings &sanListings()
{
    static const SanListings listings;
    return listings;
}

std::shared_ptr<FakeRunner> installSanFakes()
{
    auto fake = FakeRunner::install();
    fake->setAnswersAtOnce();
    fake->sealRealSystem();
    fake->onProgram(QStringLiteral("lsblk"), sanListings().lsblk);
    fake->onProgram(QStringLiteral("pvscan"), sanListings().pvscan);
    fake->onPrefix({QStringLiteral("/bin/sudo"), QStringLiteral("lvs")}, sanListings().lvs);
    fake->onPrefix({QStringLiteral("/bin/sudo"), QStringLiteral("zfs")}, FakeAnswer::fail(1, "sudo: zfs: command not found\n"));
    fake->onProgram(QStringLiteral("chmod"), FakeAnswer::ok());
    fake->onProgram(QStringLiteral("targetcli"), FakeAnswer::ok());
    return fake;
}

void rewriteIscsiTargets(const QByteArray &)
{
    auto fake = installSanFakes();
    EkTargetcli tc{EkDeviceClaims()};
    HX2Error ignored;
    tc.iscsiTargetCreate(ignored, iscsiTarget(QStringLiteral("tnew"), kTargets));
}

void rewriteFcTargets(const QByteArray &)
{
    auto fake = installSanFakes();
    EkTargetcli tc{EkDeviceClaims()};
    HX2Error ignored;
    tc.fcsanTargetRemove(ignored, QStringLiteral("fc7"));
}

void rewriteLioConfig(const QByteArray &)
{
    auto fake = installSanFakes();
    EkTargetcli tc{EkDeviceClaims()};
    HX2Error ignored;
    tc.mapTo(ignored);
}

QList<CrashCase> buildCrashCases()
{
    const QByteArray system = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
    const QByteArray hash = "$6$0123456789abcdef$oI1RkLeFkLHRu5Z3cYyS4VSoSx5Hv.T2nmD9Xw2B7v0Yd8hF3kqTGf5n6aOmq2N9l8z1b3c4d5e6f7g8h9i0j1";
    const QByteArray grubOld = grubConfig("5.10.0-8-amd64");
    const QByteArray fstabOld = "# /etc/fstab: static file system information.\n"
                                + lines("/dev/mapper/vg%N-data /mnt/vg%N/data xfs nofail,defaults,usrquota,grpquota 0 0", kVolumes);
    const QByteArray fstabGroups = "# /etc/fstab: static file system information.\n"
                                   + lines("/dev/mapper/vg%N-data /mnt/vg%N/data xfs nofail,defaults 0 0\n"
                                           "/dev/mapper/gone-vol%N /mnt/gone/vol%N ext4 nofail,defaults 0 0", kVolumes / 2);
    const QString newMapping = EkVolumeTables::mappingName(QStringLiteral("vgnew"), QStringLiteral("data"));
    const QByteArray crypttabOld = lines("vg%N-data_crypt /dev/vg%N/data /mnt/cryptlvm/lvm.vg%N-data_crypt.pass", kVolumes);
    const QByteArray crypttabGroups = lines("vg%N-data_crypt /dev/vg%N/data /mnt/cryptlvm/lvm.vg%N-data_crypt.pass\n"
                                            "gone-vol%N_crypt /dev/gone/vol%N /mnt/cryptlvm/lvm.gone-vol%N_crypt.pass", kVolumes / 2);
    QByteArray fstabNew;
    EkVolumeTables::fstabText(fstabNew, fstabOld, true, fstabView(), kNewMount);
    fstabViewAnswer();
    sanListings();
    QJsonObject fcNew = fcTargets(kTargets);
    fcNew.remove(QStringLiteral("fc7"));
    QJsonObject iscsiNew = iscsiTargets(kTargets);
    iscsiNew.insert(QStringLiteral("tnew"), iscsiTarget(QStringLiteral("tnew"), kTargets));
    return {
        {"mdadm.conf", QStringLiteral("/etc/mdadm/mdadm.conf"), 0644,
         "HOMEHOST <system>\nMAILADDR root\n" + lines("ARRAY /dev/md/%N metadata=1.2 UUID=0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9 name=old:%N", 1500),
         "HOMEHOST <system>\nMAILADDR root\n" + lines("ARRAY /dev/md/%N metadata=1.2 UUID=f9e8d7c6:b5a49382:71605f4e:3d2c1b0a name=new:%N", 3000),
         rewriteMdadmConf},
        {"passwd", QString::fromLatin1(EkAccountFiles::passwdPath()), 0644,
         system + lines("user%N:x:1%N:1002::/home/user%N:/usr/sbin/nologin", 1000),
         system + lines("user%N:x:1%N:1002::/home/user%N:/usr/sbin/nologin", 1000) + lines("new%N:x:2%N:1002::/home/new%N:/usr/sbin/nologin", 1000),
         rewriteAccountFile<EkAccountFiles::passwdPath>},
        {"group", QString::fromLatin1(EkAccountFiles::groupPath()), 0644,
         "root:x:0:\ndaemon:x:1:\n" + lines("group%N:x:1%N:user%N", 1500),
         "root:x:0:\ndaemon:x:1:\n" + lines("group%N:x:1%N:user%N,new%N", 1500) + lines("newgroup%N:x:2%N:", 500),
         rewriteAccountFile<EkAccountFiles::groupPath>},
        {"shadow", QString::fromLatin1(EkAccountFiles::shadowPath()), 0640,
         "root:*:19000:0:99999:7:::\n" + lines("user%N:!:19000:0:99999:7:::", 1000),
         "root:*:19000:0:99999:7:::\n" + lines("user%N:!:19000:0:99999:7:::", 1000) + lines("new%N:" + hash + ":19000:0:99999:7:::", 1000),
         rewriteAccountFile<EkAccountFiles::shadowPath>},
        {"gshadow", QString::fromLatin1(EkAccountFiles::gshadowPath()), 0640,
         "root:*::\n" + lines("group%N:!::user%N", 1500),
         "root:*::\n" + lines("group%N:!::user%N,new%N", 1500) + lines("newgroup%N:!::", 500),
         rewriteAccountFile<EkAccountFiles::gshadowPath>},
        {"grub.cfg", QString::fromLatin1(SystemImage::GrubConfigPath), 0444, grubOld,
         SystemImage::rewriteGrubConfig(QString::fromUtf8(grubOld), QLatin1String(kGrubKernel)).toUtf8(),
         rewriteGrubConfig},
        {"fstab", EkVolumeTables::paths().fstab, 0644, fstabOld, fstabNew, rewriteFstabAppend},
        {"fstab, group removed", EkVolumeTables::paths().fstab, 0644, fstabGroups,
         EkVolumeTables::fstabWithoutGroup(fstabGroups, QLatin1String(kGoneGroup)), rewriteWithoutGroup},
        {"crypttab", EkVolumeTables::paths().crypttab, 0600, crypttabOld,
         EkVolumeTables::crypttabText(crypttabOld, newMapping, QStringLiteral("/dev/vgnew/data"), EkVolumeTables::keyFile(newMapping)),
         rewriteCrypttabAppend, nullptr, EkVolumeTables::keyFile(newMapping)},
        {"crypttab, group removed", EkVolumeTables::paths().crypttab, 0600, crypttabGroups,
         EkVolumeTables::crypttabWithoutGroup(crypttabGroups, QLatin1String(kGoneGroup)), rewriteWithoutGroup},
        {"iscsi.json", EkTargetcli::iscsiPath(), 0600, compact(iscsiTargets(kTargets)), compact(iscsiNew), rewriteIscsiTargets},
        {"fcsan.json", EkTargetcli::fcsanPath(), 0600, compact(fcTargets(kTargets)), compact(fcNew), rewriteFcTargets},
        {"saveconfig.json", EkTargetcli::lioConfigPath(), 0600, lioConfig(iscsiTargets(kLioTargets / 2), QJsonObject()),
         lioConfig(iscsiTargets(kLioTargets), fcTargets(kLioTargets)), rewriteLioConfig, prepareLioInput},
    };
}

const QList<CrashCase> &crashCases()
{
    static const QList<CrashCase> cases = buildCrashCases();
    return cases;
}

const uid_t kOwner = 1;  // daemon
const gid_t kGroup = 42; // shadow

bool writePlain(const QString &path, const QByteArray &content, int mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size()
                    && ::fchown(fd, kOwner, kGroup) == 0 && ::fchmod(fd, mode_t(mode)) == 0;
    return ::close(fd) == 0 && ok;
}

// The writer's temporary files a killed rewrite left beside the file.
QStringList leftovers(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".*")},
                                               QDir::Files | QDir::Hidden | QDir::System);
}

// One trial, as the helper runs it.
struct Request
{
    int row;
    // The kill this long after the rewrite started, or after it created its
    // temporary file (fromWriting); < 0: none, wait for the end.
    qint64 delayUs;
    bool fromWriting;
};

struct Outcome
{
    bool ok = false;       // the child started (and, unkilled, ended well)
    bool finished = false; // the rewrite ended before the kill
    bool hung = false;     // it did not end, or come to its writing, within 30 s
    qint64 rewriteUs = 0;  // from its start to its end (finished trials)
    // When the writer created its temporary file and renamed it over the
    // file (-1: not seen before the kill).
    qint64 createdUs = -1;
    qint64 renamedUs = -1;
};

const int kHangMs = 30000;

// The writer's temporary file and its rename as inotify shows them, timed
// from the start of the rewrite.
class WriteWatch
{
public:
    explicit WriteWatch(const QString &path)
        : m_prefix(QFile::encodeName(QLatin1Char('.') + QFileInfo(path).fileName() + QLatin1Char('.')))
        , m_target(QFile::encodeName(QFileInfo(path).fileName()))
        , m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(), IN_CREATE | IN_MOVED_TO);
    }
    ~WriteWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Waits until the child's mark pipe is readable (the rewrite ended or
    // the child died), or, with untilCreated, the temporary file appeared;
    // false after kHangMs.
    bool wait(int marks, const QElapsedTimer &clock, Outcome &out, bool untilCreated)
    {
        for (;;) {
            struct pollfd p[2] = {{marks, POLLIN, 0}, {m_fd, POLLIN, 0}};
            if (::poll(p, m_fd >= 0 ? 2 : 1, kHangMs) == 0)
                return false;
            alignas(struct inotify_event) char events[4096];
            const ssize_t n = m_fd >= 0 ? ::read(m_fd, events, sizeof events) : -1;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(events + at);
                const QByteArray name = e->len ? QByteArray(e->name) : QByteArray();
                if ((e->mask & IN_CREATE) && name.startsWith(m_prefix) && out.createdUs < 0)
                    out.createdUs = clock.nsecsElapsed() / 1000;
                if ((e->mask & IN_MOVED_TO) && name == m_target)
                    out.renamedUs = clock.nsecsElapsed() / 1000;
                at += ssize_t(sizeof(struct inotify_event) + e->len);
            }
            if (p[0].revents || (untilCreated && out.createdUs >= 0))
                return true;
        }
    }

private:
    const QByteArray m_prefix;
    const QByteArray m_target;
    const int m_fd;
};

// In the helper: forks the child that runs the rewrite, kills it after the
// delay, and reaps it.
Outcome runChild(const Request &request)
{
    Outcome out;
    const CrashCase &c = crashCases().at(request.row);
    WriteWatch watch(c.path);
    int marks[2];
    if (::pipe2(marks, O_CLOEXEC) != 0)
        return out;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(marks[0]);
        ::close(marks[1]);
        return out;
    }
    if (pid == 0) {
        ::close(marks[0]);
        (void)::write(marks[1], "r", 1);
        c.rewrite(c.newContent);
        (void)::write(marks[1], "d", 1);
        ::_exit(0);
    }
    ::close(marks[1]);
    char mark = 0;
    const bool started = ::read(marks[0], &mark, 1) == 1 && mark == 'r';
    QElapsedTimer clock;
    clock.start();
    if (started && request.delayUs >= 0) {
        qint64 from = 0;
        if (request.fromWriting) {
            out.hung = !watch.wait(marks[0], clock, out, true);
            from = out.createdUs >= 0 ? out.createdUs : clock.nsecsElapsed() / 1000;
        }
        const qint64 at = from + request.delayUs;
        // Sleep most of the way, spin the rest: a sleep's wake-up is coarse.
        const qint64 now = clock.nsecsElapsed() / 1000;
        if (at - now > 2000)
            ::usleep(useconds_t(at - now - 2000));
        while (clock.nsecsElapsed() / 1000 < at) {
        }
        ::kill(pid, SIGKILL);
    } else if (started && !watch.wait(marks[0], clock, out, false)) {
        out.hung = true;
        ::kill(pid, SIGKILL);
    }
    out.finished = ::read(marks[0], &mark, 1) == 1 && mark == 'd';
    out.rewriteUs = clock.nsecsElapsed() / 1000;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(marks[0]);
    out.ok = started && !out.hung && (request.delayUs >= 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    return out;
}

int g_helper = -1; // the test's end of the socket to the helper

// Forks the helper; it answers trials until the test closes its socket.
bool startHelper()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    crashCases(); // built once, before the fork
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(pair[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        Request request;
        while (::read(pair[1], &request, sizeof request) == sizeof request) {
            const Outcome out = request.row >= 0 && request.row < crashCases().size() ? runChild(request) : Outcome();
            if (::write(pair[1], &out, sizeof out) != sizeof out)
                break;
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    g_helper = pair[0];
    return true;
}

Outcome runTrial(int row, qint64 delayUs, bool fromWriting = false)
{
    const Request request{row, delayUs, fromWriting};
    Outcome out;
    if (::write(g_helper, &request, sizeof request) != sizeof request || ::read(g_helper, &out, sizeof out) != sizeof out)
        return Outcome();
    return out;
}

int trialsPerRow() { return qEnvironmentVariableIsSet("EK_CRASH_TRIALS") ? qEnvironmentVariableIntValue("EK_CRASH_TRIALS") : 1000; }

int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

} // namespace

// Under AddressSanitizer every allocation records its call stack in a large
// table that each child shares with the helper copy-on-write: the child
// copies a page of it for nearly every allocation, which made the rewrites
// that allocate much (the volume tables, the SAN files) three times slower
// and the suite too slow for the test run.  Without allocation stacks the
// sanitizer still catches every memory fault; its report only lacks where
// the block was allocated (the other suites run the same code with them).
extern "C" const char *__asan_default_options();
extern "C" const char *__asan_default_options() { return "malloc_context_size=0"; }

class TestCrashInject : public QObject
{
    Q_OBJECT
private slots:
    void killedRewrites_data();
    void killedRewrites();
};

void TestCrashInject::killedRewrites_data()
{
    QTest::addColumn<int>("row");
    const QList<CrashCase> &cases = crashCases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(cases.at(i).name) << i;
}

void TestCrashInject::killedRewrites()
{
    QFETCH(int, row);
    const CrashCase &c = crashCases().at(row);
    const QByteArray path = QFile::encodeName(c.path);
    if (c.prepare)
        c.prepare();
    QVERIFY(c.oldContent != c.newContent && !c.oldContent.isEmpty() && !c.newContent.isEmpty());
    const int trials = trialsPerRow();

    QElapsedTimer rowClock;
    rowClock.start();

    // How long an unhindered rewrite takes, when it writes the file, and
    // that it does write the new content.
    QVector<qint64> took, created, renamed;
    for (int i = 0; i < 7; ++i) {
        QVERIFY(writePlain(c.path, c.oldContent, c.mode));
        const Outcome t = runTrial(row, -1);
        QVERIFY2(!t.hung, "an unhindered rewrite did not end within 30 s");
        QVERIFY(t.ok && t.finished);
        QCOMPARE(HX2File::readAll(c.path), c.newContent);
        QVERIFY2(t.createdUs >= 0 && t.renamedUs >= t.createdUs, "the rewrite went through no temporary file");
        took.append(t.rewriteUs);
        created.append(t.createdUs);
        renamed.append(t.renamedUs);
    }
    auto median = [](QVector<qint64> v) {
        std::sort(v.begin(), v.end());
        return v.at(v.size() / 2);
    };
    const qint64 typical = median(took);
    // Half the kills fall over the whole of a typical rewrite and a little
    // past it, half over its writing: from the temporary file's creation to
    // a little past its rename (the rest of a rewrite, tools run and files
    // read, can take far longer than the writing, and vary more).
    const qint64 window = qMax<qint64>(typical * 6 / 5, 200);
    const qint64 writing = qMax<qint64>(median(renamed) - median(created), 50);
    const qint64 writingWindow = writing * 6 / 5;

    int sawOld = 0, sawNew = 0, finished = 0, killedInside = 0, mostLeft = 0, mostLeftFirst = 0;
    QSet<QString> seen;
    // One killed rewrite, judged; false (with the test failed) when the file
    // was left in any state but the old or the new content.
    auto trial = [&](int i, bool fromWriting, qint64 span) {
        if (!writePlain(c.path, c.oldContent, c.mode)) {
            QTest::qFail("the old content could not be written", __FILE__, __LINE__);
            return false;
        }
        const qint64 delay = qint64(QRandomGenerator::global()->bounded(quint32(span + 1)));
        const Outcome t = runTrial(row, delay, fromWriting);
        if (t.hung) {
            QTest::qFail(qPrintable(QStringLiteral("trial %1: the rewrite came to no temporary file within 30 s").arg(i)), __FILE__, __LINE__);
            return false;
        }
        if (!t.ok) {
            QTest::qFail(qPrintable(QStringLiteral("trial %1 did not run").arg(i)), __FILE__, __LINE__);
            return false;
        }
        finished += t.finished ? 1 : 0;

        struct stat st;
        if (::stat(path.constData(), &st) != 0) {
            QTest::qFail(qPrintable(QStringLiteral("trial %1 (kill after %2 us): %3 is gone").arg(i).arg(delay).arg(c.path)), __FILE__, __LINE__);
            return false;
        }
        const QByteArray now = HX2File::readAll(c.path);
        const bool isOld = now == c.oldContent;
        const bool isNew = now == c.newContent;
        if (!isOld && !isNew) {
            QTest::qFail(qPrintable(QStringLiteral("trial %1 (kill after %2 us): %3 holds %4 bytes, neither the old %5 nor the new %6")
                                        .arg(i).arg(delay).arg(c.path).arg(now.size()).arg(c.oldContent.size()).arg(c.newContent.size())),
                         __FILE__, __LINE__);
            return false;
        }
        if (int(st.st_mode & 07777) != c.mode || st.st_uid != kOwner || st.st_gid != kGroup) {
            QTest::qFail(qPrintable(QStringLiteral("trial %1 (kill after %2 us): %3 has mode %4 and owner %5:%6")
                                        .arg(i).arg(delay).arg(c.path).arg(st.st_mode & 07777, 0, 8).arg(st.st_uid).arg(st.st_gid)),
                         __FILE__, __LINE__);
            return false;
        }
        sawOld += isOld ? 1 : 0;
        sawNew += isNew ? 1 : 0;
        // Killed writers' temporary files stay until a later writer removes them.
        const QStringList left = leftovers(c.path);
        mostLeft = qMax(mostLeft, int(left.size()));
        for (const QString &name : left)
            killedInside += seen.contains(name) ? 0 : 1;
        seen = QSet<QString>(left.begin(), left.end());
        if (!c.replacedFirst.isEmpty())
            mostLeftFirst = qMax(mostLeftFirst, int(leftovers(c.replacedFirst).size()));
        return true;
    };
    for (int i = 0; i < trials; ++i) {
        const bool fromWriting = i % 2 == 1;
        if (!trial(i, fromWriting, fromWriting ? writingWindow : window))
            return;
    }
    // On a busy machine the writing's measured length can be far longer than
    // the writing itself (the watch sees the temporary file and its rename
    // late), and kills spread over it may all miss it.  Then kills go on at
    // the shortest writing seen until one lands inside it.
    qint64 shortestWriting = writing;
    for (int i = 0; i < renamed.size(); ++i)
        shortestWriting = qMin(shortestWriting, renamed.at(i) - created.at(i));
    int extra = 0;
    for (; killedInside == 0 && extra < trials; ++extra) {
        if (!trial(trials + extra, true, qMax<qint64>(shortestWriting, 1)))
            return;
    }
    // Once a writer has run to its end, no killed writer's file is left
    // (its clock must have moved past the last one's: file times are coarse).
    QTest::qWait(20);
    QVERIFY(runTrial(row, -1).finished);
    QCOMPARE(leftovers(c.path), QStringList());
    if (!c.replacedFirst.isEmpty()) {
        QCOMPARE(leftovers(c.replacedFirst), QStringList());
        qInfo("%s: killed writers of %s left at most %d temporary files at once", c.name, qPrintable(c.replacedFirst), mostLeftFirst);
    }
    qInfo("%s: %d trials, kills spread over %lld us from the start and %lld us from the temporary file's creation (an "
          "unhindered rewrite: %lld us, writing %lld us of it): %d left the old content, %d the new (%d finished before the "
          "kill); %d killed writers left a temporary file, at most %d at once; %d more kills aimed at the shortest writing "
          "(%lld us); %.1f s",
          c.name, trials, window, writingWindow, typical, writing, sawOld, sawNew, finished, killedInside, mostLeft, extra,
          shortestWriting, double(rowClock.elapsed()) / 1000);
    // The kills did land on both sides of the replacement, and inside the
    // writer (a temporary file written but not yet renamed).
    QVERIFY(sawOld > 0);
    QVERIFY(sawNew > 0);
    QVERIFY(killedInside > 0);
}

int main(int argc, char *argv[])
{
    if (!enterPrivateMounts())
        return 77;
    if (!overlayOver(QStringLiteral("/etc")) || !overlayOver(QStringLiteral("/boot")) || !tmpfsOver(QStringLiteral("/mnt")))
        return 78;
    // The LUKS key files and the SAN files (outside /etc) go to the tmpfs.
    EkVolumeTables::paths().keyDir = QStringLiteral("/mnt/cryptlvm");
    EkTargetcli::setFileRoot(QLatin1String(kSanRoot));
    QCoreApplication app(argc, argv);
    // The helper is forked while this process has its one thread.
    if (threadCount() != 1 || !startHelper()) {
        std::fprintf(stderr, "the trial helper could not be started with one thread\n");
        return 79;
    }
    // Qt Test's watchdog bounds the one test function, all its rows
    // together, to five minutes unless told otherwise: too short for 1,000
    // trials of every row on a busy machine.  Each trial has its own bound.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(qMax<qint64>(300000, qint64(trialsPerRow()) * crashCases().size() * 300)));
    TestCrashInject tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_crashinject.moc"
