#ifndef HX2WEBROOT_H
#define HX2WEBROOT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// The files an HTTP connection serves from a web root (see
// HX2HttpClient::absoluteFilePath and loadFile): the last root, resolved
// and open (a connection usually serves one root), and the file found
// last, open for load().
class HX2WebRoot
{
public:
    HX2WebRoot() = default;
    ~HX2WebRoot();
    HX2WebRoot(const HX2WebRoot &) = delete;
    HX2WebRoot &operator=(const HX2WebRoot &) = delete;

    bool find(QString &outPath, QString &outSuffix, const QString &path, const QString &root,
              const QStringList &indexNames);
    bool load(QByteArray &out, const QString &path);

    static void setBeneathLookup(bool enabled);

private:
    QString m_rootKey;
    QString m_rootPath;
    int m_rootFd = -1;
    QString m_filePath;
    int m_fileFd = -1;
    qint64 m_fileSize = 0;
};

#endif
