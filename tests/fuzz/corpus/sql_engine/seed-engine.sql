-- Statements of the operation log.

SQL: applog_alload
    SELECT LOG_No AS logno, LOG_Time AS time, LOG_Protocol AS protocol, LOG_Token AS token,
           LOG_System AS system, LOG_App AS app, LOG_Module AS module, LOG_Method AS method,
           LOG_UserID AS userid, LOG_Remote AS remote, LOG_Level AS level, LOG_Keywords AS keywords,
           LOG_Content AS content, LOG_Description AS description, LOG_Request AS request,
           LOG_Respond AS respond, LOG_Environment AS environment, LOG_Err AS err, LOG_Succeed AS succeed
      FROM T_AppLog;

SQL: applog_loadby
    SELECT LOG_No AS logno, LOG_Time AS time, LOG_Protocol AS protocol, LOG_Token AS token,
           LOG_System AS system, LOG_App AS app, LOG_Module AS module, LOG_Method AS method,
           LOG_UserID AS userid, LOG_Remote AS remote, LOG_Level AS level, LOG_Keywords AS keywords,
           LOG_Content AS content, LOG_Description AS description, LOG_Request AS request,
           LOG_Respond AS respond, LOG_Environment AS environment, LOG_Err AS err, LOG_Succeed AS succeed
      FROM T_AppLog
     WHERE LOG_No = :logno
     LIMIT (:page - 1) * :ofpage, :ofpage;
Params:
    logno int
    page int
    ofpage int

SQL: applog_acquit
    SELECT LOG_No AS logno, LOG_Time AS time, LOG_Protocol AS protocol, LOG_Token AS token,
           LOG_System AS system, LOG_App AS app, LOG_Module AS module, LOG_Method AS method,
           LOG_UserID AS userid, LOG_Remote AS remote, LOG_Level AS level, LOG_Keywords AS keywords,
           LOG_Content AS content, LOG_Description AS description, LOG_Request AS request,
           LOG_Respond AS respond, LOG_Environment AS environment, LOG_Err AS err, LOG_Succeed AS succeed
      FROM T_AppLog
     WHERE LOG_No = :logno
     LIMIT 1;
Params:
    logno int

SQL: applog_append
    INSERT INTO T_AppLog (LOG_Time, LOG_Protocol, LOG_Token, LOG_System, LOG_App, LOG_Module, LOG_Method,
                          LOG_UserID, LOG_Remote, LOG_Level, LOG_Keywords, LOG_Content, LOG_Description,
                          LOG_Request, LOG_Respond, LOG_Environment, LOG_Err, LOG_Succeed)
    VALUES (:time, :protocol, :token, :system, :app, :module, :method,
            :userid, :remote, :level, :keywords, :content, :description,
            :request, :respond, :environment, :err, :succeed);
Params:
    time string
    protocol int
    token string
    system string
    app string
    module string
    method string
    userid string
    remote string
    level int
    keywords string
    content string
    description string
    request string
    respond string
    environment string
    err int
    succeed int

SQL: applog_remove
    DELETE FROM T_AppLog WHERE LOG_No = :logno;
Params:
    logno int

SQL: applog_clear
    DELETE FROM T_AppLog;
