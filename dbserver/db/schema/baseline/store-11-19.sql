/* The store database as builds of tables version 11 and procedures version 19
   made it, kept so that the upgrade scripts are tried on it. */

create domain T_DB_VERSION as varchar(32) character set octets;
create domain T_BINARY as varchar(255) character set octets;
create domain T_BIGGER_BINARY as varchar(1024) character set octets;
create domain T_BINARY_BLOB as blob sub_type 0 segment size 1000;
create domain T_TIMESTAMP as timestamp;
create domain T_GUID as char(16) character set octets;
create domain T_OBJECT_ID as char(16) character set octets;
create domain T_PROPTAG as integer;
create domain T_INDEX as integer;
create domain T_NUMBER as bigint;
create domain T_OBJECT_TYPE as char(2) character set ascii not null
  check (value in ('st', 'fo', 'me', 'am', 'at', 'em'));
create domain T_PROPERTY_ID as integer;
create domain T_PROPERTY_NAME as varchar(256) character set utf8 collate unicode;
create domain T_REAL_NUMBER as double precision;
create domain T_STRING as varchar(255) character set utf8 collate unicode;
create domain T_STRING_BLOB as blob sub_type 1 segment size 500 character set utf8;
create domain T_PROP_IDENTIFIER as smallint;
create domain T_PROP_TYPE as smallint;
create domain T_EVENT_ID as bigint;
create domain T_BOOLEAN as char(1) character set ascii not null check (value in ('T', 'F'));
create domain T_PROP_FLAGS as smallint;
create domain T_OBJECT_VERSION_ID as bigint;
create domain T_OBJECT_TIMESTAMP as timestamp;
create domain T_OBJECT_SID as varchar(50) character set octets not null;
/* Columns of the domains that are declared not null take the rule from the
   domain alone. */

/* One row, guarded by the unique PROTECTION column. */
create table INFO (
  VERSION_OF_TABLES T_DB_VERSION default '11' not null,
  VERSION_OF_PROCEDURES T_DB_VERSION default '19' not null,
  SCHEDULED_CLEANUP T_OBJECT_VERSION_ID default 0 not null,
  SCHEDULED_STATS_UPDATE T_EVENT_ID default 100 not null,
  FAILED_CONV_ORB_VERSION T_STRING,
  FAILED_CONV_BOUNDARY T_OBJECT_VERSION_ID default null,
  ATTACH_CLEANUP T_OBJECT_VERSION_ID default 0 not null,
  PROTECTION integer default 0 not null,
  unique (PROTECTION)
);

/* One row, guarded by the unique PROTECTION column. */
create table STORE (
  STORE_GUID T_GUID not null,
  ROOT_GUID T_GUID not null,
  PROVIDER_GUID T_GUID not null,
  MDB_GUID T_GUID not null,
  NAMESPACE_GUID T_GUID not null,
  STORE_VERSION T_OBJECT_VERSION_ID not null,
  STORE_OWNER T_STRING,
  MAPPING_SIGNATURE T_GUID not null,
  STORE_BASE integer not null,
  IPM_ROOT_GUID T_GUID,
  PROTECTION integer default 0 not null,
  unique (PROTECTION)
);

/* Every row is one version of an object. Seven frequently read strings live
   here instead of in PROPERTY: X<tag> holds a value of up to 255 characters,
   LONG_X<tag> a longer one, FLAGS_X<tag> its property flags. */
create table OBJECT (
  OBJECT_VERSION T_OBJECT_VERSION_ID not null,
  ID T_OBJECT_ID not null,
  OBJECT_TYPE T_OBJECT_TYPE,
  PARENT_VERSION T_OBJECT_VERSION_ID,
  IS_NEW T_BOOLEAN,
  NESTED_CHANGED T_BOOLEAN,
  SOFTDELETED T_BOOLEAN,
  IS_VISIBLE T_BOOLEAN,
  UNREAD T_BOOLEAN default 'F',
  DELETION_TIME T_OBJECT_TIMESTAMP,
  DELIVERY_TIME T_NUMBER,
  PROPS_CHANGED integer,
  HAS_MOVED integer,
  IPM_LOCATION integer,
  X0037001F T_STRING,
  LONG_X0037001F T_STRING_BLOB,
  FLAGS_X0037001F T_PROP_FLAGS,
  X0E04001F T_STRING,
  LONG_X0E04001F T_STRING_BLOB,
  FLAGS_X0E04001F T_PROP_FLAGS,
  X0E03001F T_STRING,
  LONG_X0E03001F T_STRING_BLOB,
  FLAGS_X0E03001F T_PROP_FLAGS,
  X0C1F001F T_STRING,
  LONG_X0C1F001F T_STRING_BLOB,
  FLAGS_X0C1F001F T_PROP_FLAGS,
  X0C1A001F T_STRING,
  LONG_X0C1A001F T_STRING_BLOB,
  FLAGS_X0C1A001F T_PROP_FLAGS,
  X0065001F T_STRING,
  LONG_X0065001F T_STRING_BLOB,
  FLAGS_X0065001F T_PROP_FLAGS,
  X0042001F T_STRING,
  LONG_X0042001F T_STRING_BLOB,
  FLAGS_X0042001F T_PROP_FLAGS,
  constraint PK_OBJECT primary key (OBJECT_VERSION),
  constraint FK_OBJECT_PARENT foreign key (PARENT_VERSION) references OBJECT (OBJECT_VERSION)
    on update cascade on delete cascade,
  constraint CHK1_OBJECT check (parent_version is not null or object_type in ('at', 'em')),
  check (X0037001F is null or FLAGS_X0037001F is not null),
  check (X0E04001F is null or FLAGS_X0E04001F is not null),
  check (X0E03001F is null or FLAGS_X0E03001F is not null),
  check (X0C1F001F is null or FLAGS_X0C1F001F is not null),
  check (X0C1A001F is null or FLAGS_X0C1A001F is not null),
  check (X0065001F is null or FLAGS_X0065001F is not null),
  check (X0042001F is null or FLAGS_X0042001F is not null)
);

create index OBJECT_IDX_ID on OBJECT (ID);
create index OBJECT_IDX_TYPE on OBJECT (OBJECT_TYPE);
create descending index OBJECT_IDX_DELIVERY_DESC on OBJECT (DELIVERY_TIME);

/* Recipient rows of a message version; one column per recipient property,
   named X and the property tag. */
create table RECIPIENT (
  OBJECT_VERSION T_OBJECT_VERSION_ID not null,
  X30000003 T_NUMBER not null,
  X3002001F T_STRING,
  X3001001F T_STRING,
  X3003001F T_STRING,
  X0FFF0102 T_BIGGER_BINARY,
  X0C150003 T_NUMBER,
  X300B0102 T_BINARY,
  X39000003 T_NUMBER,
  X0E0F000B T_NUMBER,
  X39FF001F T_STRING,
  X5FF6001F T_STRING,
  X5FF70102 T_BIGGER_BINARY,
  X3A710003 T_NUMBER,
  X3A40000B T_NUMBER,
  X39FE001F T_STRING,
  X3A20001F T_STRING,
  X0FF90102 T_BINARY,
  X5FFF0003 T_NUMBER,
  X5FFD0003 T_NUMBER,
  X00320040 T_NUMBER,
  X1001001F T_STRING,
  constraint PK_RECIPIENT primary key (OBJECT_VERSION, X30000003)
);

/* Property values of an object version. FLAGS: 1 = written by a client and
   not yet acknowledged, 2 = deleted by a client and hidden from clients. */
create table PROPERTY (
  OBJECT_VERSION T_OBJECT_VERSION_ID not null,
  PROP_ID T_PROP_IDENTIFIER not null,
  MV_INDEX T_INDEX default 0 not null,
  PROP_TYPE T_PROP_TYPE not null,
  FLAGS T_PROP_FLAGS not null,
  NUMBER T_NUMBER,
  REAL_NUMBER T_REAL_NUMBER,
  STRING T_STRING,
  LONG_STRING T_STRING_BLOB,
  BINARY T_BINARY,
  LONG_BINARY T_BINARY_BLOB,
  constraint PK_PROPERTY primary key (OBJECT_VERSION, PROP_ID, MV_INDEX),
  constraint CHK1_PROPERTY check ((bin_and(prop_type, 0x1000) = 0x1000 or mv_index = 0) and mv_index >= 0)
);

/* The mail server's identifier of an object version. */
create table SID (
  OBJECT_VERSION T_OBJECT_VERSION_ID not null,
  SID T_OBJECT_SID,
  constraint PK_SID primary key (OBJECT_VERSION),
  constraint FK_SID_OBJECT foreign key (OBJECT_VERSION) references OBJECT (OBJECT_VERSION)
    on update cascade on delete cascade
);

create index SID_IDX_SID on SID (SID);

/* The hits of a search folder. */
create table SEARCH_RESULTS (
  FOLDER_ID T_OBJECT_ID not null,
  PARENT_ID T_OBJECT_ID not null,
  RESULT_ID T_OBJECT_ID not null,
  UNREAD T_BOOLEAN,
  constraint PK_SEARCH_RESULTS primary key (FOLDER_ID, RESULT_ID)
);

/* Counters of a folder version and its place in the folder tree: LEFT_INDEX
   and RIGHT_INDEX number the tree as nested intervals. */
create table FOLDER_COUNTS (
  FOLDER_VERSION T_OBJECT_VERSION_ID not null,
  CONTENT_COUNT integer default 0 not null,
  UNREAD_COUNT integer default 0 not null,
  ASSOC_COUNT integer default 0 not null,
  LEFT_INDEX integer,
  RIGHT_INDEX integer,
  constraint UNQ_FOLDER_COUNTS unique (FOLDER_VERSION),
  constraint CHK1_FOLDER_COUNTS check (content_count >= 0 and unread_count >= 0 and assoc_count >= 0)
);

create index FOLDER_COUNDS_IDX_LR_INDEX on FOLDER_COUNTS (LEFT_INDEX, RIGHT_INDEX);
create index FOLDER_COUNDS_IDX_R_INDEX on FOLDER_COUNTS (RIGHT_INDEX);

/* Objects whose old versions await the cleanup service; an ID may repeat. */
create table SCHEDULED_CLEANUPS (
  ID T_OBJECT_ID not null
);

create table POSTPONED_CLEANUPS (
  ID T_OBJECT_ID not null
);

/* Meeting identity of calendar messages. */
create table EVENT_MEETING_PROPS (
  MESSAGE_ID T_OBJECT_ID not null,
  GOID T_BINARY not null,
  START_TIME T_NUMBER not null,
  SEQ T_NUMBER not null,
  ORIGINAL_UID T_BINARY,
  constraint PK_MESSAGE_ID primary key (MESSAGE_ID)
);

create index OBJECT_IDX_MEETING_PROPS_GOID on EVENT_MEETING_PROPS (GOID);

/* Requests put aside for the synchronizator. */
create table POSTPONED_SYNCHRONIZATION (
  MESSAGE_SID T_OBJECT_SID unique,
  MEETING_GOID T_BINARY,
  TIME_STAMP T_NUMBER not null
);

create index OBJECT_IDX_MEETING_GOID on POSTPONED_SYNCHRONIZATION (MEETING_GOID);

/* Client connections never see soft-deleted objects nor properties that a
   client deleted; the synchronizator sees everything. */
create view OBJECT_ALL_VIEW as
  select * from object where (current_role != 'CLIENT' or softdeleted = 'F');

create view OBJECT_VISIBLE_VIEW as
  select * from object where (is_visible = 'T') and (current_role != 'CLIENT' or softdeleted = 'F');

create view OBJECT_WITH_PARENT_VIEW (
  ID, OBJECT_VERSION, OBJECT_TYPE, IS_NEW, HAS_MOVED, PROPS_CHANGED, NESTED_CHANGED, SOFTDELETED, UNREAD,
  DELIVERY_TIME,
  X0037001F, LONG_X0037001F, FLAGS_X0037001F,
  X0E04001F, LONG_X0E04001F, FLAGS_X0E04001F,
  X0E03001F, LONG_X0E03001F, FLAGS_X0E03001F,
  X0C1F001F, LONG_X0C1F001F, FLAGS_X0C1F001F,
  X0C1A001F, LONG_X0C1A001F, FLAGS_X0C1A001F,
  X0065001F, LONG_X0065001F, FLAGS_X0065001F,
  X0042001F, LONG_X0042001F, FLAGS_X0042001F,
  PARENT_ID, PARENT_VERSION, PARENT_TYPE, PARENT_SOFTDELETED) as
  select o.id, o.object_version, o.object_type, o.is_new, o.has_moved, o.props_changed, o.nested_changed,
         o.softdeleted, o.unread, o.delivery_time,
         o.X0037001F, o.LONG_X0037001F, o.FLAGS_X0037001F,
         o.X0E04001F, o.LONG_X0E04001F, o.FLAGS_X0E04001F,
         o.X0E03001F, o.LONG_X0E03001F, o.FLAGS_X0E03001F,
         o.X0C1F001F, o.LONG_X0C1F001F, o.FLAGS_X0C1F001F,
         o.X0C1A001F, o.LONG_X0C1A001F, o.FLAGS_X0C1A001F,
         o.X0065001F, o.LONG_X0065001F, o.FLAGS_X0065001F,
         o.X0042001F, o.LONG_X0042001F, o.FLAGS_X0042001F,
         p.id, p.object_version, p.object_type, p.softdeleted
    from object o join object p on p.object_version = o.parent_version
    where o.is_visible = 'T' and (current_role != 'CLIENT' or o.softdeleted = 'F');

create view OBJECT_AS_PARENT_VIEW (PARENT_VERSION, PARENT_ID, PARENT_TYPE) as
  select object_version, id, object_type from object;

create view PROPERTY_BY_VERSION_BARE_VIEW as
  select * from property where (current_role != 'CLIENT' or bin_and(flags, 2) = 0);

/* Every folder paired with itself and with each folder below it. */
create view SUBFOLDER_IDS (SUPER_ID, SUB_ID) as
  select superObject.ID, subObject.ID
    from FOLDER_COUNTS supFc inner join object superObject on supFc.folder_version = superObject.object_version,
         FOLDER_COUNTS subFc inner join object subObject on subFc.folder_version = subObject.object_version
    where subFc.LEFT_INDEX between supFc.left_index and supFc.right_index;

create sequence GEN_OBJECT_VERSION;
alter sequence GEN_OBJECT_VERSION restart with 1;
create sequence GEN_EVENT_ID;
alter sequence GEN_EVENT_ID restart with 1;
create sequence GEN_OBJECT_NUMBER;
alter sequence GEN_OBJECT_NUMBER restart with 1;
create sequence GEN_CHANGE_ID;
create sequence GEN_MOVE_ID;

create exception EX_TEST 'Test exception';
create exception EX_ARGUMENT 'Invalid argument';
create exception EX_UNEXPECTED 'Unexpected error';
create exception EX_NO_OBJECT 'Object not found';
create exception EX_NO_PARENT 'Parent object not found';
create exception EX_NO_PROPERTY 'Property being set is missing';
create exception EX_OBJECT_DELETED 'Object no longer exists';
create exception EX_OBJECT_EXISTS 'Attempt to create existing object';
create exception EX_OBJECT_CHANGED 'Object has changed since it was opened';
create exception EX_DB_CORRUPTED 'Database corrupted';
create exception EX_DENY 'Operation not permitted';

/* Functions of the CacheUdf module in the engine's udf folder. The text
   arguments of the match functions are passed as null pointers when they are
   null, so that a missing value never matches. */
declare external function BIN_XAND
  integer, integer
  returns integer by value
  entry_point 'CacheUdf_bin_xand' module_name 'CacheUdf';

declare external function GETFILETIMENOW
  bigint by descriptor
  returns parameter 1
  entry_point 'CacheUdf_getFileTimeNow' module_name 'CacheUdf';

declare external function CREATE_GUID
  char(16) character set octets
  returns parameter 1
  entry_point 'CacheUdf_create_guid' module_name 'CacheUdf';

/* MBSTRLEN: 8191 UTF-8 characters of four bytes each are the most an
   external-function argument can hold. */
declare external function MBSTRLEN
  cstring(8191) character set utf8
  returns integer by value
  entry_point 'CacheUdf_mbstrlen' module_name 'CacheUdf';

declare external function BINSTRLEN
  varchar(255) character set octets by descriptor
  returns integer by value
  entry_point 'CacheUdf_binstrlen' module_name 'CacheUdf';

declare external function BLOBLEN
  blob
  returns integer by value
  entry_point 'CacheUdf_bloblen' module_name 'CacheUdf';

declare external function SUBJECT_GET_PREFIX
  cstring(1020) character set utf8, varchar(1020) character set utf8
  returns parameter 2
  entry_point 'CacheUdf_subject_get_prefix' module_name 'CacheUdf';

declare external function STRING_MATCHES
  cstring(1020) character set utf8 null, cstring(1020) character set utf8 null
  returns integer by value
  entry_point 'CacheUdf_string_matches' module_name 'CacheUdf';

declare external function BLOB_MATCHES
  blob, cstring(1020) character set utf8 null
  returns integer by value
  entry_point 'CacheUdf_blob_matches' module_name 'CacheUdf';

declare external function PROPERTY_MATCHES
  cstring(1020) character set utf8 null, blob, cstring(1020) character set utf8 null
  returns integer by value
  entry_point 'CacheUdf_property_matches' module_name 'CacheUdf';

declare external function CHANGES_COMBINE
  integer, integer, char(1) character set ascii, char(1) character set ascii
  returns bigint by value
  entry_point 'CacheUdf_changes_combine' module_name 'CacheUdf';

declare external function CREATE_XID_KEY
  bigint, cstring(16) character set octets, varchar(22) character set octets
  returns parameter 3
  entry_point 'CacheUdf_create_xid_key' module_name 'CacheUdf';

declare external function LOWER_PART
  bigint
  returns integer by value
  entry_point 'CacheUdf_lower_part' module_name 'CacheUdf';

declare external function ORDER_TO_INITIAL_VERSION
  bigint
  returns bigint by value
  entry_point 'CacheUdf_order_to_version' module_name 'CacheUdf';

declare external function NUMBER_AS_BIN_STRING
  bigint, smallint, varchar(8) character set octets
  returns parameter 3
  entry_point 'CacheUdf_number_as_b_string' module_name 'CacheUdf';

set term ^ ;

/* Fills the change marks by role, gives a new folder its counters and lists
   an object that is born invisible for the cleanup service. */
create trigger OBJECT_BI for OBJECT active before insert position 0
as
begin
  if (new.HAS_MOVED is null) then
    new.HAS_MOVED = 0;
  if (new.PROPS_CHANGED is null) then
    new.PROPS_CHANGED = 0;
  if (new.NESTED_CHANGED is null) then
    new.NESTED_CHANGED = 'F';
  if (new.SOFTDELETED is null) then
    new.SOFTDELETED = 'F';
  if (new.IS_NEW is null) then
    new.IS_NEW = iif(current_role = 'CLIENT', 'T', 'F');
  if (new.OBJECT_TYPE = 'fo') then
    insert into FOLDER_COUNTS (FOLDER_VERSION) values (new.OBJECT_VERSION);
  if (new.IS_VISIBLE = 'F' and new.OBJECT_TYPE in ('me', 'am', 'at', 'em')) then
    insert into SCHEDULED_CLEANUPS (ID) values (new.ID);
end^

/* Places a new folder at the right end of its parent's interval. */
create trigger OBJECT_BI_FOLDER_INDEX for OBJECT active before insert position 1
as
declare variable r integer;
begin
  if (new.OBJECT_TYPE = 'fo') then
  begin
    r = null;
    select RIGHT_INDEX from FOLDER_COUNTS where FOLDER_VERSION = new.PARENT_VERSION into :r;
    r = coalesce(r, 0);
    update FOLDER_COUNTS set LEFT_INDEX = LEFT_INDEX + 2 where LEFT_INDEX > :r;
    update FOLDER_COUNTS set RIGHT_INDEX = RIGHT_INDEX + 2 where RIGHT_INDEX >= :r;
    update FOLDER_COUNTS set LEFT_INDEX = :r, RIGHT_INDEX = :r + 1 where FOLDER_VERSION = new.OBJECT_VERSION;
  end
end^

/* A missing flag of an inline string takes the writer's mark: 1 for a client,
   0 for the synchronizator. */
create trigger OBJECT_BIU_PROPERTIES for OBJECT active before insert or update position 2
as
declare variable mark smallint;
begin
  mark = iif(current_role = 'CLIENT', 1, 0);
  if (new.FLAGS_X0037001F is null) then new.FLAGS_X0037001F = mark;
  if (new.FLAGS_X0E04001F is null) then new.FLAGS_X0E04001F = mark;
  if (new.FLAGS_X0E03001F is null) then new.FLAGS_X0E03001F = mark;
  if (new.FLAGS_X0C1F001F is null) then new.FLAGS_X0C1F001F = mark;
  if (new.FLAGS_X0C1A001F is null) then new.FLAGS_X0C1A001F = mark;
  if (new.FLAGS_X0065001F is null) then new.FLAGS_X0065001F = mark;
  if (new.FLAGS_X0042001F is null) then new.FLAGS_X0042001F = mark;
end^

/* An object version that becomes invisible is listed for the cleanup service. */
create trigger OBJECT_BU for OBJECT active before update position 0
as
begin
  if (old.IS_VISIBLE = 'T' and new.IS_VISIBLE = 'F' and new.OBJECT_TYPE in ('me', 'am', 'at', 'em')) then
    insert into SCHEDULED_CLEANUPS (ID) values (new.ID);
end^

/* Moves a folder's interval, with its subtree, to the right end of the new
   parent's interval. The hole left at the old place stays open. */
create trigger OBJECT_BU_FOLDER_INDEX for OBJECT active before update position 1
as
declare variable l integer;
declare variable r integer;
declare variable t integer;
declare variable w integer;
begin
  if (new.OBJECT_TYPE = 'fo' and new.PARENT_VERSION is distinct from old.PARENT_VERSION) then
  begin
    l = null;
    r = null;
    t = null;
    select LEFT_INDEX, RIGHT_INDEX from FOLDER_COUNTS where FOLDER_VERSION = new.OBJECT_VERSION into :l, :r;
    select RIGHT_INDEX from FOLDER_COUNTS where FOLDER_VERSION = new.PARENT_VERSION into :t;
    if (l is not null and r is not null and t is not null) then
    begin
      w = r - l + 1;
      update FOLDER_COUNTS set LEFT_INDEX = LEFT_INDEX + :w where LEFT_INDEX > :t;
      update FOLDER_COUNTS set RIGHT_INDEX = RIGHT_INDEX + :w where RIGHT_INDEX >= :t;
      if (l > t) then
        l = l + w;
      if (r >= t) then
        r = r + w;
      update FOLDER_COUNTS set LEFT_INDEX = LEFT_INDEX + (:t - :l), RIGHT_INDEX = RIGHT_INDEX + (:t - :l)
        where LEFT_INDEX >= :l and RIGHT_INDEX <= :r;
    end
  end
end^

/* Removes what hangs on an object version without a foreign key. */
create trigger OBJECT_BD for OBJECT active before delete position 0
as
begin
  delete from PROPERTY where OBJECT_VERSION = old.OBJECT_VERSION;
  if (old.OBJECT_TYPE in ('me', 'em')) then
    delete from RECIPIENT where OBJECT_VERSION = old.OBJECT_VERSION;
  if (old.OBJECT_TYPE = 'fo') then
    delete from FOLDER_COUNTS where FOLDER_VERSION = old.OBJECT_VERSION;
  if (old.OBJECT_TYPE = 'me' and old.DELETION_TIME is not null) then
    delete from EVENT_MEETING_PROPS where MESSAGE_ID = old.ID;
end^

create trigger PROPERTY_BI for PROPERTY active before insert or update position 0
as
begin
  if (new.FLAGS is null) then
    new.FLAGS = iif(current_role = 'CLIENT', 1, 0);
end^

set term ; ^

create role CLIENT;
create role SYNCHRONIZATOR;
grant CLIENT to QXVJ;
grant SYNCHRONIZATOR to QXVJ;
