-- Statements on the desktop account database.  Another component of the
-- appliance creates that database and owns its schema; the import only adds
-- users and keeps the group rows and the users' group lists in step.
-- GROUPS and MEMBER hold compact JSON arrays of names.

SQL: user_insert
    INSERT INTO ACCOUNT_USER ( NAME , COMMENT , GROUPS , PASSWORD , UID , GID , SHELL , LASTCHANGED ,
                               MININUM , MAXINUM , WARN , INACTIVE , EXPIRE , SYSTEM , UPDATETIME ,
                               USR_WebAccess , USR_Mobile , USR_Email )
    VALUES ( :name , :description , :groups , :password , 1000 , 100000000 , '' , 0 ,
             0 , 0 , 0 , 0 , 0 , 0 , '' ,
             1 , '' , '' );
Params:
    name string
    description string
    groups string
    password string

SQL: group_upsert
    INSERT INTO ACCOUNT_GROUP ( NAME , MEMBER , UPDATETIME )
    VALUES ( :name , :members , DATETIME(CURRENT_TIMESTAMP, 'localtime') )
    ON CONFLICT(NAME) DO UPDATE SET MEMBER = :members , UPDATETIME = DATETIME(CURRENT_TIMESTAMP, 'localtime') ;
Params:
    name string
    members string

SQL: group_list
    SELECT name, member FROM ACCOUNT_GROUP;
Params:

SQL: group_members_update
    UPDATE ACCOUNT_GROUP SET MEMBER = :members WHERE NAME = :name ;
Params:
    name string
    members string

SQL: user_groups_update
    UPDATE ACCOUNT_USER SET GROUPS = :groups WHERE NAME = :name ;
Params:
    name string
    groups string

SQL: user_list
    SELECT name FROM ACCOUNT_USER;
Params:

SQL: user_groups
    SELECT groups FROM ACCOUNT_USER WHERE NAME = :name ;
Params:
    name string
