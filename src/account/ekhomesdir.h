#ifndef EKHOMESDIR_H
#define EKHOMESDIR_H

#include <QString>
#include <QStringList>

// The directory under which an import makes home directories, and the homes
// in it.  The agent runs as root and the path comes from a client, so it is
// never resolved by the kernel in one go: it is walked from "/" one
// component at a time, each opened with O_NOFOLLOW | O_DIRECTORY under its
// parent's descriptor, and each home is made with mkdirat() under the
// directory's descriptor.  A symbolic link anywhere on the way, a component
// that is no directory, or a path into the system's own trees is refused.
class EkHomesDir
{
public:
    EkHomesDir() = default;
    ~EkHomesDir();
    EkHomesDir(const EkHomesDir &) = delete;
    EkHomesDir &operator=(const EkHomesDir &) = delete;

    // The longest path taken, in UTF-8 (the system's PATH_MAX).
    static constexpr int MaxPathBytes = 4096;

    // The path's components with empty and "." ones left out ("//a/./b"
    // gives a, b); empty, with `why` filled, when the path is refused:
    // longer than MaxPathBytes, not absolute, a ".." or a control character
    // in it, "/" itself, or in one of the system's trees (/etc, /proc,
    // /sys, /dev, /run, /boot, /usr, /bin, /sbin, /lib*, /var, /root, and
    // the agent's own /tolvik).
    static QStringList components(const QString &path, QString *why = nullptr);
    // Whether the directory could be walked as it stands: the text is
    // accepted and no existing component is a symbolic link or something
    // else than a directory.  Components that do not exist yet are fine
    // (open() makes them).  Nothing is made.
    static bool check(const QString &path, QString *why = nullptr);

    // Walks to the directory, making the missing components as mkpath
    // does (mode 0777 less the umask), and holds it open.
    bool open(const QString &path, QString *why = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    // Makes the home `name` (an account name: one component) in the open
    // directory; an existing entry of that name is left as it is and
    // counts as made when it is a directory.
    bool makeHome(const QString &name, QString *why = nullptr) const;

private:
    int m_fd = -1;
};

#endif
