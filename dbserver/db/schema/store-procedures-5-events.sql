/* Store database procedures: what a notification of a change needs to know
   of the object, its parent and grandparent, and the store. Everything is
   null for an object that is no longer there. */

set term ^ ;

create procedure LOAD_EVENT_DATA (OBJECT_ID T_OBJECT_ID)
returns (
  OBJECT_TYPE type of T_OBJECT_TYPE,
  PARENT_ID T_OBJECT_ID,
  PARENT_TYPE type of T_OBJECT_TYPE,
  P_PARENT_ID T_OBJECT_ID,
  P_PARENT_TYPE type of T_OBJECT_TYPE,
  STORE_ID T_GUID)
as
declare variable parent_version T_OBJECT_VERSION_ID;
begin
  select first 1 o.OBJECT_TYPE, o.PARENT_ID, o.PARENT_TYPE, o.PARENT_VERSION
    from OBJECT_WITH_PARENT_VIEW o
    where o.ID = :OBJECT_ID
    order by o.OBJECT_VERSION desc
    into :OBJECT_TYPE, :PARENT_ID, :PARENT_TYPE, :parent_version;
  if (OBJECT_TYPE is null) then
    exit;
  select pp.PARENT_ID, pp.PARENT_TYPE
    from OBJECT p
      join OBJECT_AS_PARENT_VIEW pp on pp.PARENT_VERSION = p.PARENT_VERSION
    where p.OBJECT_VERSION = :parent_version
    into :P_PARENT_ID, :P_PARENT_TYPE;
  select first 1 STORE_GUID from STORE into :STORE_ID;
end^

/* A created object; for new mail also the message's class and flags. */
create procedure LOAD_CREATE_EVENT (OBJECT_ID T_OBJECT_ID, IS_NEWMAIL T_BOOLEAN)
returns (
  OBJECT_TYPE type of T_OBJECT_TYPE,
  PARENT_ID T_OBJECT_ID,
  PARENT_TYPE type of T_OBJECT_TYPE,
  P_PARENT_ID T_OBJECT_ID,
  P_PARENT_TYPE type of T_OBJECT_TYPE,
  STORE_ID T_GUID,
  NEWMAIL_CLASS T_STRING,
  NEWMAIL_FLAGS T_NUMBER)
as
declare variable object_version T_OBJECT_VERSION_ID;
begin
  execute procedure LOAD_EVENT_DATA(:OBJECT_ID)
    returning_values :OBJECT_TYPE, :PARENT_ID, :PARENT_TYPE, :P_PARENT_ID, :P_PARENT_TYPE, :STORE_ID;
  if (IS_NEWMAIL = 'T' and OBJECT_TYPE is not null) then
  begin
    execute procedure GET_OBJECT_VISIBLE_VERSION(:OBJECT_ID) returning_values :object_version;
    select first 1 STRING from PROPERTY_BY_VERSION_BARE_VIEW
      where OBJECT_VERSION = :object_version and PROP_ID = 0x001A and MV_INDEX = 0
      into :NEWMAIL_CLASS;
    select first 1 NUMBER from PROPERTY_BY_VERSION_BARE_VIEW
      where OBJECT_VERSION = :object_version and PROP_ID = 0x0E07 and MV_INDEX = 0
      into :NEWMAIL_FLAGS;
  end
end^

create procedure LOAD_MODIFY_EVENT (OBJECT_ID T_OBJECT_ID)
returns (
  OBJECT_TYPE type of T_OBJECT_TYPE,
  PARENT_ID T_OBJECT_ID,
  PARENT_TYPE type of T_OBJECT_TYPE,
  P_PARENT_ID T_OBJECT_ID,
  P_PARENT_TYPE type of T_OBJECT_TYPE,
  STORE_ID T_GUID)
as
begin
  execute procedure LOAD_EVENT_DATA(:OBJECT_ID)
    returning_values :OBJECT_TYPE, :PARENT_ID, :PARENT_TYPE, :P_PARENT_ID, :P_PARENT_TYPE, :STORE_ID;
end^

/* A deleted object, found by its version, which may be invisible already. */
create procedure LOAD_DELETE_EVENT (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (
  OBJECT_ID T_OBJECT_ID,
  OBJECT_TYPE type of T_OBJECT_TYPE,
  PARENT_ID T_OBJECT_ID,
  PARENT_TYPE type of T_OBJECT_TYPE,
  P_PARENT_ID T_OBJECT_ID,
  P_PARENT_TYPE type of T_OBJECT_TYPE,
  STORE_ID T_GUID)
as
declare variable parent_version T_OBJECT_VERSION_ID;
begin
  select ID, OBJECT_TYPE, PARENT_VERSION from OBJECT
    where OBJECT_VERSION = :OBJECT_VERSION
    into :OBJECT_ID, :OBJECT_TYPE, :parent_version;
  if (OBJECT_ID is null) then
    exit;
  select p.ID, p.OBJECT_TYPE, pp.PARENT_ID, pp.PARENT_TYPE
    from OBJECT p
      left join OBJECT_AS_PARENT_VIEW pp on pp.PARENT_VERSION = p.PARENT_VERSION
    where p.OBJECT_VERSION = :parent_version
    into :PARENT_ID, :PARENT_TYPE, :P_PARENT_ID, :P_PARENT_TYPE;
  select first 1 STORE_GUID from STORE into :STORE_ID;
end^

/* A copied or moved object in its new place, with the parent of the folder
   it came from. */
create procedure LOAD_COPY_EVENT (NEW_OBJECT_ID T_OBJECT_ID, OLD_PARENT_ID T_OBJECT_ID)
returns (
  NEW_OBJECT_TYPE type of T_OBJECT_TYPE,
  NEW_PARENT_ID T_OBJECT_ID,
  NEW_PARENT_TYPE type of T_OBJECT_TYPE,
  NEW_P_PARENT_ID T_OBJECT_ID,
  NEW_P_PARENT_TYPE type of T_OBJECT_TYPE,
  OLD_P_PARENT_ID T_OBJECT_ID,
  OLD_P_PARENT_TYPE type of T_OBJECT_TYPE,
  STORE_ID T_GUID)
as
begin
  execute procedure LOAD_EVENT_DATA(:NEW_OBJECT_ID)
    returning_values :NEW_OBJECT_TYPE, :NEW_PARENT_ID, :NEW_PARENT_TYPE, :NEW_P_PARENT_ID, :NEW_P_PARENT_TYPE,
                     :STORE_ID;
  select first 1 PARENT_ID, PARENT_TYPE from OBJECT_WITH_PARENT_VIEW
    where ID = :OLD_PARENT_ID
    order by OBJECT_VERSION desc
    into :OLD_P_PARENT_ID, :OLD_P_PARENT_TYPE;
end^

set term ; ^
