-- Statements of the session store.

SQL: token_acquit
    SELECT ssn_no AS ssnno, crt_stamp AS crtstamp, ssn_token AS token, ssn_peer AS peer, ssn_bytes AS bytes
      FROM SYS_SessionId
     WHERE ssn_token = :token;
Params:
    token string

SQL: token_append
    INSERT INTO sys_sessionid (crt_stamp, ssn_token, ssn_peer)
    VALUES ((DATETIME(CURRENT_TIMESTAMP, 'localtime')), :token, :peer);
Params:
    token string
    peer int

SQL: token_remove
    DELETE FROM sys_sessionid WHERE ssn_token = :token;
Params:
    token string

SQL: token_reset
    UPDATE sys_sessionid SET crt_stamp = DATETIME(CURRENT_TIMESTAMP, 'localtime')
     WHERE ssn_token = :token;
Params:
    token string

SQL: token_clear
    DELETE FROM sys_sessionid WHERE crt_stamp < :expiretime;
Params:
    expiretime string

-- A write renews its session (as token_reset does) and records what the
-- session holds now and the write's place in the store's count.
SQL: token_touch
    UPDATE sys_sessionid SET crt_stamp = DATETIME(CURRENT_TIMESTAMP, 'localtime'), ssn_used = :used, ssn_bytes = :bytes
     WHERE ssn_no = :ssnno;
Params:
    ssnno int
    used int
    bytes int

SQL: token_drop
    DELETE FROM sys_sessionid WHERE ssn_no = :ssnno;
Params:
    ssnno int

SQL: session_loadby
    SELECT m.crt_stamp AS crtstamp, d.SSV_Key AS key, d.SSV_Value AS value
      FROM SYS_SessionId m, SYS_SessionValue d
     WHERE m.ssn_no = d.ssn_no AND m.ssn_token = :token;
Params:
    token string

SQL: session_append
    INSERT INTO SYS_SessionValue (SSN_No, SSV_Key, SSV_Value) VALUES (:ssnno, :key, :value);
Params:
    ssnno int
    key string
    value string

SQL: session_change
    UPDATE sys_sessionvalue SET ssv_value = :value WHERE ssn_no = :ssnno AND ssv_key = :key;
Params:
    ssnno int
    key string
    value string

SQL: session_remove
    DELETE FROM sys_sessionvalue WHERE ssn_no = :ssnno AND ssv_key = :key;
Params:
    ssnno int
    key string

-- Every value of every session, looked at: only for putting the store's
-- count right after a failed statement.  Sessions leave with their values
-- (session_clear, session_expire).
SQL: session_shrink
    DELETE FROM sys_sessionvalue WHERE ssn_no NOT IN (SELECT ssn_no FROM SYS_SessionId);

SQL: session_clear
    DELETE FROM sys_sessionvalue WHERE ssn_no = :ssnno;
Params:
    ssnno int

-- The values of the sessions that token_clear is about to delete.
SQL: session_expire
    DELETE FROM sys_sessionvalue
     WHERE ssn_no IN (SELECT ssn_no FROM SYS_SessionId WHERE crt_stamp < :expiretime);
Params:
    expiretime string

-- A peer's least recently written session, but the one being written.
SQL: session_oldest
    SELECT ssn_no AS ssnno, ssn_bytes AS bytes
      FROM SYS_SessionId
     WHERE ssn_peer = :peer AND ssn_no <> :self
     ORDER BY ssn_used
     LIMIT 1;
Params:
    peer int
    self int

-- What each session about to expire holds, and whose it is (one row each:
-- grouped by peer, the query would walk every session in the peer's index
-- rather than the few expiring in the stamp's).
SQL: usage_expiring
    SELECT ssn_peer AS peer, ssn_bytes AS bytes
      FROM SYS_SessionId
     WHERE crt_stamp < :expiretime;
Params:
    expiretime string

-- What each peer's sessions hold, and the latest write.
SQL: peer_usage
    SELECT ssn_peer AS peer, TOTAL(ssn_bytes) AS bytes, MAX(ssn_used) AS used
      FROM SYS_SessionId
     GROUP BY ssn_peer;

-- Each session's measure counted afresh from its values: its token and
-- 64 bytes, each value its name, its text and 64 bytes.
SQL: session_measure
    UPDATE SYS_SessionId
       SET ssn_bytes = 64 + LENGTH(CAST(ssn_token AS BLOB))
                       + (SELECT TOTAL(64 + LENGTH(CAST(d.ssv_key AS BLOB)) + IFNULL(LENGTH(CAST(d.ssv_value AS BLOB)), 0))
                            FROM SYS_SessionValue d
                           WHERE d.ssn_no = SYS_SessionId.ssn_no);
