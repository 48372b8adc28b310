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

-- 日志
CREATE TABLE IF NOT EXISTS T_AppLog (
    LOG_No          INTEGER PRIMARY KEY,
    LOG_Time        TEXT,       -- 时间
    LOG_Protocol    INTEGER,
    LOG_Token       TEXT,
    LOG_System      TEXT,
    LOG_App         TEXT,
    LOG_Module      TEXT,
    LOG_Method      TEXT,       -- cmd
    LOG_UserID      TEXT,
    LOG_Remote      TEXT,
    LOG_Level       INTEGER,
    LOG_Keywords    TEXT,
    LOG_Content     TEXT,
    LOG_Description TEXT,
    LOG_Request     TEXT,       -- cmdObject
    LOG_Respond     TEXT,       -- retObject
    LOG_Environment TEXT,       -- envObject
    LOG_Err         INTEGER,
    LOG_Succeed     INTEGER
);
