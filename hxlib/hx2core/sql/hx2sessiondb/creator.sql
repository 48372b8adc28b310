-- The framework's key/value table.
CREATE TABLE IF NOT EXISTS SYS_Configure (
    CFG_No          INTEGER PRIMARY KEY AUTOINCREMENT,
    CFG_UserNo      INTEGER,
    CFG_Key         VARCHAR(250),
    CFG_Type        INTEGER,
    CFG_Value       VARCHAR(250),
    CFG_Stamp       VARCHAR(20),
    CFG_Description VARCHAR(250)
);
INSERT INTO SYS_Configure (CFG_Key, CFG_Value) VALUES ('System.Id', 'ZI20RUZ.dblogger');
INSERT INTO SYS_Configure (CFG_Key, CFG_Value) VALUES ('System.Version', '1');
INSERT INTO SYS_Configure (CFG_Key, CFG_Value) VALUES ('Database.Id', 'ZI20RUZ.dblogger');
INSERT INTO SYS_Configure (CFG_Key, CFG_Value) VALUES ('Database.Version', '1');
INSERT INTO SYS_Configure (CFG_Key, CFG_Value) VALUES ('Database.First.Date', DATETIME(CURRENT_TIMESTAMP, 'localtime'));

-- One row per session token, with the peer (a uid) that made it, what the
-- session holds in the store's measure and when it was last written in the
-- store's own count of writes.
CREATE TABLE IF NOT EXISTS SYS_SessionId (
    SSN_No    INTEGER PRIMARY KEY,
    CRT_Stamp DATETIME DEFAULT (DATETIME(CURRENT_TIMESTAMP, 'localtime')),
    SSN_Token TEXT,
    SSN_Peer  INTEGER DEFAULT -1,
    SSN_Bytes INTEGER DEFAULT 0,
    SSN_Used  INTEGER DEFAULT 0
);

-- One row per value of a session.
CREATE TABLE IF NOT EXISTS SYS_SessionValue (
    SSV_No    INTEGER PRIMARY KEY,
    SSN_No    INTEGER,
    SSV_Key   TEXT,
    SSV_Value TEXT
);

-- Every statement finds a session by its token and its values by the
-- session's number.
CREATE INDEX IF NOT EXISTS SYS_SessionId_Token ON SYS_SessionId (SSN_Token);
CREATE INDEX IF NOT EXISTS SYS_SessionValue_Key ON SYS_SessionValue (SSN_No, SSV_Key);
-- Expiry finds the sessions last written before a time.
CREATE INDEX IF NOT EXISTS SYS_SessionId_Stamp ON SYS_SessionId (CRT_Stamp);
-- A full store finds a peer's least recently written session.
CREATE INDEX IF NOT EXISTS SYS_SessionId_Peer ON SYS_SessionId (SSN_Peer, SSN_Used);
