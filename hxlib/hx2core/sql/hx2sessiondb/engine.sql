-- Statements of the session store.

SQL: token_acquit
    SELECT ssn_no AS ssnno, crt_stamp AS crtstamp, ssn_token AS token
      FROM SYS_SessionId
     WHERE ssn_token = :token;
Params:
    token string

SQL: token_append
    INSERT INTO sys_sessionid (crt_stamp, ssn_token)
    VALUES ((DATETIME(CURRENT_TIMESTAMP, 'localtime')), :token);
Params:
    token string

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

SQL: session_shrink
    DELETE FROM sys_sessionvalue WHERE ssn_no NOT IN (SELECT ssn_no FROM SYS_SessionId);

-- What the sessions about to expire hold, in the store's measure: each
-- session its token and 64 bytes, each value its name, its text and 64 bytes.
SQL: usage_expiring
    SELECT TOTAL(64 + LENGTH(CAST(m.ssn_token AS BLOB))
                 + (SELECT TOTAL(64 + LENGTH(CAST(d.ssv_key AS BLOB)) + IFNULL(LENGTH(CAST(d.ssv_value AS BLOB)), 0))
                      FROM SYS_SessionValue d
                     WHERE d.ssn_no = m.ssn_no)) AS bytes
      FROM SYS_SessionId m
     WHERE m.crt_stamp < :expiretime;
Params:
    expiretime string

-- What all sessions hold, in the same measure.
SQL: store_usage
    SELECT (SELECT TOTAL(64 + LENGTH(CAST(ssn_token AS BLOB))) FROM SYS_SessionId)
           + (SELECT TOTAL(64 + LENGTH(CAST(d.ssv_key AS BLOB)) + IFNULL(LENGTH(CAST(d.ssv_value AS BLOB)), 0))
                FROM SYS_SessionValue d
               WHERE d.ssn_no IN (SELECT ssn_no FROM SYS_SessionId)) AS bytes;
