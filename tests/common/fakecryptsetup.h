#ifndef FAKECRYPTSETUP_H
#define FAKECRYPTSETUP_H

// LUKS on the simulated machine: cryptsetup luksFormat, luksOpen (open),
// luksClose (close), isLuks and open --test-passphrase, with the
// passphrase read from standard input (up to its first newline, as
// cryptsetup reads a pipe) or from a key file (every byte).  An open
// container appears as /dev/mapper/<name> and holds its device open.

#include "fakemachine.h"

#include <QHash>

class FakeCryptsetup : public FakeTool
{
public:
    QStringList programs() const override;
    FakeAnswer run(const HX2ProcessCall &call) override;
    bool isQuery(const HX2ProcessCall &call) const override;
    void publish(Published &out) const override;

    // Device -> passphrase of the containers made; name -> device of the open ones.
    QHash<QString, QByteArray> containers() const;
    QHash<QString, QString> mappings() const;
    QStringList ciphers;  // the -c of every luksFormat, in order

private:
    QHash<QString, QByteArray> m_containers;
    QHash<QString, QString> m_open;
};

#endif
