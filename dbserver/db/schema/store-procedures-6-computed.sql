/* Store database procedures: values computed for property reads and table
   queries. The COMPUTED_* procedures return one row, so that a query can
   use them as scalar subqueries ("(select val from COMPUTED_...(...))"). */

set term ^ ;

/* Bytes of the bodies (PR_BODY 0x1000, PR_RTF_COMPRESSED 0x1009, PR_HTML
   0x1013) and attachment data (PR_ATTACH_DATA_BIN 0x3701) of a version and
   of every visible object below it. */
create procedure GET_OBJECT_SIZE (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL bigint)
as
begin
  with recursive TREE (OBJECT_VERSION) as (
      select OBJECT_VERSION from OBJECT where OBJECT_VERSION = :OBJECT_VERSION
      union all
      select c.OBJECT_VERSION
        from OBJECT c
          join TREE t on c.PARENT_VERSION = t.OBJECT_VERSION
        where c.IS_VISIBLE = 'T' and c.OBJECT_VERSION <> t.OBJECT_VERSION)
  select coalesce(sum(coalesce(octet_length(p.LONG_BINARY), octet_length(p.BINARY),
                               octet_length(p.LONG_STRING), octet_length(p.STRING), 0)), 0)
    from TREE t
      join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = t.OBJECT_VERSION
    where p.PROP_ID in (0x1000, 0x1009, 0x1013, 0x3701)
    into :VAL;
end^

/* The sizes as the 32-bit values that MAPI gives them, held at the largest
   such value for objects of 2 GiB and more. */
create procedure COMPUTED_GET_MESSAGE_SIZE (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL integer)
as
declare variable size bigint;
begin
  execute procedure GET_OBJECT_SIZE(:OBJECT_VERSION) returning_values :size;
  VAL = minvalue(size, 2147483647);
  suspend;
end^

create procedure COMPUTED_GET_ATTACH_SIZE (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL integer)
as
declare variable size bigint;
begin
  execute procedure GET_OBJECT_SIZE(:OBJECT_VERSION) returning_values :size;
  VAL = minvalue(size, 2147483647);
  suspend;
end^

/* Display name and type of each recipient of a message version. */
create procedure GET_RECIPIENT_NAMES (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (NAME T_STRING, TYPE T_NUMBER)
as
begin
  for select X3001001F, X0C150003 from RECIPIENT
        where OBJECT_VERSION = :OBJECT_VERSION
        order by X30000003
        into :NAME, :TYPE
  do
    suspend;
end^

create procedure COMPUTED_GET_SUBFOLDERS (FOLDER_VERSION T_OBJECT_VERSION_ID)
returns (VAL T_BOOLEAN)
as
begin
  VAL = iif(exists(select 1 from OBJECT_VISIBLE_VIEW
                     where PARENT_VERSION = :FOLDER_VERSION and OBJECT_TYPE = 'fo'
                       and OBJECT_VERSION <> :FOLDER_VERSION), 'T', 'F');
  suspend;
end^

create procedure COMPUTED_GET_CONTENT_COUNT (FOLDER_VERSION T_OBJECT_VERSION_ID)
returns (VAL integer)
as
begin
  VAL = null;
  select CONTENT_COUNT from FOLDER_COUNTS where FOLDER_VERSION = :FOLDER_VERSION into :VAL;
  VAL = coalesce(VAL, 0);
  suspend;
end^

create procedure COMPUTED_GET_UNREAD_COUNT (FOLDER_VERSION T_OBJECT_VERSION_ID)
returns (VAL integer)
as
begin
  VAL = null;
  select UNREAD_COUNT from FOLDER_COUNTS where FOLDER_VERSION = :FOLDER_VERSION into :VAL;
  VAL = coalesce(VAL, 0);
  suspend;
end^

create procedure COMPUTED_GET_ASSOC_COUNT (FOLDER_VERSION T_OBJECT_VERSION_ID)
returns (VAL integer)
as
begin
  VAL = null;
  select ASSOC_COUNT from FOLDER_COUNTS where FOLDER_VERSION = :FOLDER_VERSION into :VAL;
  VAL = coalesce(VAL, 0);
  suspend;
end^

/* For the synchronizator: whether the folder holds a message or associated
   message with changes not yet passed on, or one soft-deleted by a client.
   Clients have nothing to pass on. */
create procedure COMPUTED_GET_CONTENT_CHANGED (FOLDER_VERSION T_OBJECT_VERSION_ID)
returns (VAL T_BOOLEAN)
as
begin
  VAL = 'F';
  if (current_role is distinct from 'CLIENT'
      and exists(select 1 from OBJECT
                   where PARENT_VERSION = :FOLDER_VERSION and IS_VISIBLE = 'T' and OBJECT_TYPE in ('me', 'am')
                     and (IS_NEW = 'T' or HAS_MOVED <> 0 or PROPS_CHANGED <> 0 or NESTED_CHANGED = 'T'
                          or SOFTDELETED = 'T'))) then
    VAL = 'T';
  suspend;
end^

/* Values of the store object, whatever the version asked about. */
create procedure COMPUTED_GET_STORE_SUPPORT_MASK (DUMMY T_OBJECT_VERSION_ID)
returns (VAL T_NUMBER)
as
begin
  VAL = null;
  select first 1 p.NUMBER
    from STORE s
      join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = s.STORE_VERSION
    where p.PROP_ID = 0x340D and p.MV_INDEX = 0
    into :VAL;
  suspend;
end^

create procedure COMPUTED_GET_STORE_ENTRY_ID (DUMMY T_OBJECT_VERSION_ID)
returns (VAL T_BINARY)
as
begin
  VAL = null;
  select first 1 p.BINARY
    from STORE s
      join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = s.STORE_VERSION
    where p.PROP_ID = 0x0FFF and p.MV_INDEX = 0
    into :VAL;
  suspend;
end^

/* Signs of damage: 1 when invisible rows wait for the cleanup, 2 when
   property rows have lost their object, 4 when an object has lost its
   parent. */
create procedure COMPUTED_GET_ORPHAN_FLAGS
returns (VAL integer)
as
begin
  VAL = 0;
  if (exists(select 1 from OBJECT where IS_VISIBLE = 'F')) then
    VAL = bin_or(VAL, 1);
  if (exists(select 1 from PROPERTY p
               where not exists(select 1 from OBJECT o where o.OBJECT_VERSION = p.OBJECT_VERSION))) then
    VAL = bin_or(VAL, 2);
  if (exists(select 1 from OBJECT c
               where c.PARENT_VERSION is not null
                 and not exists(select 1 from OBJECT p where p.OBJECT_VERSION = c.PARENT_VERSION))) then
    VAL = bin_or(VAL, 4);
  suspend;
end^

create procedure COMPUTED_GET_PARENT_DISPLAY (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL T_STRING)
as
begin
  VAL = null;
  select first 1 p.STRING
    from OBJECT o
      join PROPERTY_BY_VERSION_BARE_VIEW p on p.OBJECT_VERSION = o.PARENT_VERSION
    where o.OBJECT_VERSION = :OBJECT_VERSION and p.PROP_ID = 0x3001 and p.MV_INDEX = 0
    into :VAL;
  suspend;
end^

/* PR_SOURCE_KEY: the store's number and the object's id. */
create procedure COMPUTED_GET_SOURCE_KEY (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL T_BINARY)
as
begin
  VAL = null;
  select first 1 CREATE_XID_KEY(s.STORE_BASE, o.ID)
    from OBJECT o
      cross join STORE s
    where o.OBJECT_VERSION = :OBJECT_VERSION
    into :VAL;
  suspend;
end^

set term ; ^
